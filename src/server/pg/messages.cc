#include "server/pg/messages.h"

namespace zarn::server::pg {

Error protocol_violation(std::string_view what) {
  return Error::make(ErrorKind::InvalidData, "protocol violation: {}", what);
}

Result<int16_t> MessageReader::int16() {
  if (remaining() < 2) return protocol_violation("message too short");
  const auto* p = reinterpret_cast<const unsigned char*>(body_.data() + pos_);
  pos_ += 2;
  return int16_t(uint16_t(p[0] << 8 | p[1]));
}

Result<int32_t> MessageReader::int32() {
  if (remaining() < 4) return protocol_violation("message too short");
  const uint32_t v = get_be32(body_.data() + pos_);
  pos_ += 4;
  return int32_t(v);
}

Result<std::string_view> MessageReader::cstring() {
  const size_t nul = body_.find('\0', pos_);
  if (nul == std::string_view::npos) return protocol_violation("unterminated string");
  std::string_view s = body_.substr(pos_, nul - pos_);
  pos_ = nul + 1;
  return s;
}

Result<std::string_view> MessageReader::bytes(size_t n) {
  if (remaining() < n) return protocol_violation("message too short");
  std::string_view s = body_.substr(pos_, n);
  pos_ += n;
  return s;
}

void put_be16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void put_be32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char(v >> s));
}

void put_be64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(char(v >> s));
}

uint32_t get_be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | uint32_t(u[3]);
}

MessageWriter& MessageWriter::begin(char type) {
  out_.push_back(type);
  start_ = out_.size();
  out_.append(4, '\0');
  return *this;
}

MessageWriter& MessageWriter::int16(int16_t v) { put_be16(out_, uint16_t(v)); return *this; }
MessageWriter& MessageWriter::int32(int32_t v) { put_be32(out_, uint32_t(v)); return *this; }
MessageWriter& MessageWriter::int64(int64_t v) { put_be64(out_, uint64_t(v)); return *this; }

MessageWriter& MessageWriter::cstring(std::string_view s) {
  // A NUL inside would end the string early on the client's side.
  for (char c : s) out_.push_back(c == '\0' ? ' ' : c);
  out_.push_back('\0');
  return *this;
}

MessageWriter& MessageWriter::bytes(std::string_view s) {
  out_.append(s);
  return *this;
}

void MessageWriter::end() {
  const uint32_t len = uint32_t(out_.size() - start_);
  for (int i = 0; i < 4; ++i) out_[start_ + i] = char(len >> (24 - 8 * i));
}

void write_error(std::string& out, std::string_view sqlstate, std::string_view message,
                 std::string_view severity) {
  MessageWriter w(out);
  w.begin('E');
  w.bytes("S").cstring(severity);
  w.bytes("V").cstring(severity);
  w.bytes("C").cstring(sqlstate);
  w.bytes("M").cstring(message);
  w.bytes(std::string_view("\0", 1));
  w.end();
}

void write_ready(std::string& out, char status) {
  MessageWriter(out).begin('Z').bytes(std::string_view(&status, 1)).end();
}

void write_command_complete(std::string& out, std::string_view tag) {
  MessageWriter(out).begin('C').cstring(tag).end();
}

void write_parameter_status(std::string& out, std::string_view name, std::string_view value) {
  MessageWriter(out).begin('S').cstring(name).cstring(value).end();
}

}  // namespace zarn::server::pg

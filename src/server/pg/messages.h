// The framing of the client/server wire protocol (version 3): every message
// after startup is a type byte, a big-endian int32 length that counts
// itself, then the body. `MessageReader` takes a received body apart;
// `MessageWriter` appends whole backend messages to an output buffer.
// Reads past the end of a body are protocol errors, never crashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zarn::server::pg {

// The largest message body accepted from a client; a longer announced
// length is a protocol violation (it would let one client exhaust memory).
inline constexpr uint32_t kMaxMessageBody = 256u << 20;

class MessageReader {
 public:
  explicit MessageReader(std::string_view body) : body_(body) {}
  Result<int16_t> int16();
  Result<int32_t> int32();
  // A NUL-terminated string (the NUL is consumed, not returned).
  Result<std::string_view> cstring();
  Result<std::string_view> bytes(size_t n);
  size_t remaining() const { return body_.size() - pos_; }

 private:
  std::string_view body_;
  size_t pos_ = 0;
};

class MessageWriter {
 public:
  explicit MessageWriter(std::string& out) : out_(out) {}
  // Starts a message of this type; `end` patches its length.
  MessageWriter& begin(char type);
  MessageWriter& int16(int16_t v);
  MessageWriter& int32(int32_t v);
  MessageWriter& int64(int64_t v);
  MessageWriter& cstring(std::string_view s);
  MessageWriter& bytes(std::string_view s);
  void end();

 private:
  std::string& out_;
  size_t start_ = 0;
};

void put_be16(std::string& out, uint16_t v);
void put_be32(std::string& out, uint32_t v);
void put_be64(std::string& out, uint64_t v);
uint32_t get_be32(const char* p);

// Backend messages used everywhere.
void write_error(std::string& out, std::string_view sqlstate, std::string_view message,
                 std::string_view severity = "ERROR");
void write_ready(std::string& out, char status);
void write_command_complete(std::string& out, std::string_view tag);
void write_parameter_status(std::string& out, std::string_view name, std::string_view value);

Error protocol_violation(std::string_view what);

}  // namespace zarn::server::pg

#include "server/pg/result_rows.h"

#include <arrow/api.h>

#include <charconv>
#include <cmath>

#include "server/pg/messages.h"

namespace zarn::server::pg {

namespace {

constexpr int64_t kEpochShiftDays = 10957;  // 1970-01-01 to 2000-01-01
constexpr int64_t kEpochShiftMicros = kEpochShiftDays * 86400LL * 1000000LL;

const arrow::DataType& value_type(const arrow::DataType& t) {
  if (t.id() == arrow::Type::DICTIONARY) return *static_cast<const arrow::DictionaryType&>(t).value_type();
  return t;
}

bool uint64_column_fits(const arrow::Array& a) {
  if (a.type_id() != arrow::Type::UINT64) return true;
  const auto& u = static_cast<const arrow::UInt64Array&>(a);
  for (int64_t i = 0; i < u.length(); ++i)
    if (!u.IsNull(i) && u.Value(i) > uint64_t(INT64_MAX)) return false;
  return true;
}

int32_t announced_oid(const arrow::Array& array) {
  const arrow::DataType& t = value_type(*array.type());
  switch (t.id()) {
    case arrow::Type::BOOL: return kOidBool;
    case arrow::Type::INT8: case arrow::Type::INT16: case arrow::Type::UINT8: return kOidInt2;
    case arrow::Type::INT32: case arrow::Type::UINT16: return kOidInt4;
    case arrow::Type::INT64: case arrow::Type::UINT32: return kOidInt8;
    case arrow::Type::UINT64: return uint64_column_fits(array) ? kOidInt8 : kOidNumeric;
    case arrow::Type::HALF_FLOAT: case arrow::Type::FLOAT: return kOidFloat4;
    case arrow::Type::DOUBLE: return kOidFloat8;
    case arrow::Type::DATE32: case arrow::Type::DATE64: return kOidDate;
    case arrow::Type::TIMESTAMP: return kOidTimestamp;
    case arrow::Type::BINARY: case arrow::Type::LARGE_BINARY: case arrow::Type::BINARY_VIEW: return kOidBytea;
    default: return kOidVarchar;
  }
}

int64_t to_micros(int64_t v, arrow::TimeUnit::type unit) {
  switch (unit) {
    case arrow::TimeUnit::SECOND: return v * 1000000;
    case arrow::TimeUnit::MILLI: return v * 1000;
    case arrow::TimeUnit::MICRO: return v;
    case arrow::TimeUnit::NANO: return v >= 0 ? v / 1000 : -((-v + 999) / 1000);
  }
  return v;
}

// Base-10000 digits of a non-negative integer in the binary numeric form.
void write_numeric_binary(std::string& out, uint64_t v) {
  std::vector<uint16_t> digits;
  while (v) {
    digits.insert(digits.begin(), uint16_t(v % 10000));
    v /= 10000;
  }
  std::string body;
  put_be16(body, uint16_t(digits.size()));
  put_be16(body, uint16_t(digits.empty() ? 0 : digits.size() - 1));  // weight
  put_be16(body, 0);                                                  // sign +
  put_be16(body, 0);                                                  // scale
  for (uint16_t d : digits) put_be16(body, d);
  put_be32(out, uint32_t(body.size()));
  out.append(body);
}

void write_field(std::string& out, std::string_view bytes) {
  put_be32(out, uint32_t(bytes.size()));
  out.append(bytes);
}

template <class T>
std::string int_text(T v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string float_text(double v, bool single) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto r = single ? std::to_chars(buf, buf + sizeof buf, float(v)) : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string date_text(int32_t days) {
  // Civil date from days since 1970-01-01.
  int64_t z = int64_t(days) + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", (long long)y, (long long)m, (long long)d);
  return buf;
}

std::string timestamp_text(int64_t micros) {
  int64_t days = micros >= 0 ? micros / 86400000000LL : -((-micros + 86400000000LL - 1) / 86400000000LL);
  int64_t rest = micros - days * 86400000000LL;
  std::string out = date_text(int32_t(days));
  const int64_t secs = rest / 1000000, frac = rest % 1000000;
  char buf[48];
  std::snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld", (long long)(secs / 3600), (long long)(secs / 60 % 60),
                (long long)(secs % 60));
  out += buf;
  if (frac) {
    std::snprintf(buf, sizeof buf, ".%06lld", (long long)frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

RowEncoder::RowEncoder(std::shared_ptr<arrow::RecordBatch> batch, const std::vector<int16_t>& formats)
    : batch_(std::move(batch)) {
  const int n = batch_->num_columns();
  columns_.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    columns_[size_t(i)].oid = announced_oid(*batch_->column(i));
    int16_t f = formats.empty() ? 0 : formats.size() == 1 ? formats[0] : size_t(i) < formats.size() ? formats[size_t(i)] : 0;
    columns_[size_t(i)].binary = f == 1;
  }
}

int64_t RowEncoder::num_rows() const { return batch_->num_rows(); }

void RowEncoder::write_description(std::string& out) const {
  MessageWriter w(out);
  w.begin('T').int16(int16_t(columns_.size()));
  for (size_t i = 0; i < columns_.size(); ++i) {
    int16_t size = -1;
    switch (columns_[i].oid) {
      case kOidBool: size = 1; break;
      case kOidInt2: size = 2; break;
      case kOidInt4: case kOidFloat4: case kOidDate: size = 4; break;
      case kOidInt8: case kOidFloat8: case kOidTimestamp: size = 8; break;
    }
    w.cstring(batch_->schema()->field(int(i))->name()).int32(0).int16(0).int32(columns_[i].oid).int16(size).int32(-1)
        .int16(columns_[i].binary ? 1 : 0);
  }
  w.end();
}

void RowEncoder::write_row(std::string& out, int64_t row) const {
  MessageWriter w(out);
  w.begin('D').int16(int16_t(columns_.size()));
  for (size_t i = 0; i < columns_.size(); ++i) write_value(out, *batch_->column(int(i)), row, columns_[i]);
  w.end();
}

void RowEncoder::write_value(std::string& out, const arrow::Array& array, int64_t row, const Column& col) const {
  if (array.IsNull(row)) {
    put_be32(out, 0xFFFFFFFFu);
    return;
  }
  const bool bin = col.binary;
  auto integer = [&](int64_t v) {
    if (!bin) return write_field(out, int_text(v));
    if (col.oid == kOidInt2) { put_be32(out, 2); put_be16(out, uint16_t(v)); }
    else if (col.oid == kOidInt4) { put_be32(out, 4); put_be32(out, uint32_t(v)); }
    else { put_be32(out, 8); put_be64(out, uint64_t(v)); }
  };
  switch (array.type_id()) {
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(array);
      return write_value(out, *d.dictionary(), d.GetValueIndex(row), col);
    }
    case arrow::Type::BOOL: {
      const bool v = static_cast<const arrow::BooleanArray&>(array).Value(row);
      if (bin) { put_be32(out, 1); out.push_back(v ? 1 : 0); }
      else write_field(out, v ? "t" : "f");
      return;
    }
    case arrow::Type::INT8: return integer(static_cast<const arrow::Int8Array&>(array).Value(row));
    case arrow::Type::INT16: return integer(static_cast<const arrow::Int16Array&>(array).Value(row));
    case arrow::Type::INT32: return integer(static_cast<const arrow::Int32Array&>(array).Value(row));
    case arrow::Type::INT64: return integer(static_cast<const arrow::Int64Array&>(array).Value(row));
    case arrow::Type::UINT8: return integer(static_cast<const arrow::UInt8Array&>(array).Value(row));
    case arrow::Type::UINT16: return integer(static_cast<const arrow::UInt16Array&>(array).Value(row));
    case arrow::Type::UINT32: return integer(static_cast<const arrow::UInt32Array&>(array).Value(row));
    case arrow::Type::UINT64: {
      const uint64_t v = static_cast<const arrow::UInt64Array&>(array).Value(row);
      if (!bin) return write_field(out, int_text(v));
      if (col.oid == kOidInt8) return integer(int64_t(v));
      return write_numeric_binary(out, v);
    }
    case arrow::Type::HALF_FLOAT:
    case arrow::Type::FLOAT: {
      float v;
      if (array.type_id() == arrow::Type::FLOAT) v = static_cast<const arrow::FloatArray&>(array).Value(row);
      else {
        auto s = array.GetScalar(row);
        auto as_float = s.ok() ? (*s)->CastTo(arrow::float32()) : arrow::Result<std::shared_ptr<arrow::Scalar>>(s.status());
        v = as_float.ok() ? static_cast<const arrow::FloatScalar&>(**as_float).value : NAN;
      }
      if (!bin) return write_field(out, float_text(v, true));
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      put_be32(out, 4);
      put_be32(out, bits);
      return;
    }
    case arrow::Type::DOUBLE: {
      const double v = static_cast<const arrow::DoubleArray&>(array).Value(row);
      if (!bin) return write_field(out, float_text(v, false));
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      put_be32(out, 8);
      put_be64(out, bits);
      return;
    }
    case arrow::Type::DATE32:
    case arrow::Type::DATE64: {
      int64_t days = array.type_id() == arrow::Type::DATE32
                         ? static_cast<const arrow::Date32Array&>(array).Value(row)
                         : static_cast<const arrow::Date64Array&>(array).Value(row) / 86400000;
      if (!bin) return write_field(out, date_text(int32_t(days)));
      put_be32(out, 4);
      put_be32(out, uint32_t(int32_t(days - kEpochShiftDays)));
      return;
    }
    case arrow::Type::TIMESTAMP: {
      const auto& t = static_cast<const arrow::TimestampType&>(*array.type());
      const int64_t us = to_micros(static_cast<const arrow::TimestampArray&>(array).Value(row), t.unit());
      if (!bin) return write_field(out, timestamp_text(us));
      put_be32(out, 8);
      put_be64(out, uint64_t(us - kEpochShiftMicros));
      return;
    }
    case arrow::Type::BINARY:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::BINARY_VIEW: {
      std::string_view v = array.type_id() == arrow::Type::BINARY
                               ? static_cast<const arrow::BinaryArray&>(array).GetView(row)
                           : array.type_id() == arrow::Type::LARGE_BINARY
                               ? static_cast<const arrow::LargeBinaryArray&>(array).GetView(row)
                               : static_cast<const arrow::BinaryViewArray&>(array).GetView(row);
      if (bin) return write_field(out, v);
      static const char* hex = "0123456789abcdef";
      std::string text = "\\x";
      text.reserve(2 + v.size() * 2);
      for (unsigned char c : v) {
        text.push_back(hex[c >> 4]);
        text.push_back(hex[c & 15]);
      }
      return write_field(out, text);
    }
    case arrow::Type::STRING: return write_field(out, static_cast<const arrow::StringArray&>(array).GetView(row));
    case arrow::Type::LARGE_STRING:
      return write_field(out, static_cast<const arrow::LargeStringArray&>(array).GetView(row));
    case arrow::Type::STRING_VIEW:
      return write_field(out, static_cast<const arrow::StringViewArray&>(array).GetView(row));
    default: {
      auto s = array.GetScalar(row);
      return write_field(out, s.ok() ? (*s)->ToString() : std::string("NULL"));
    }
  }
}

}  // namespace zarn::server::pg

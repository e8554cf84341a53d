#include "query/executor/dml/column_values.h"

#include <arrow/array.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "common/format.h"
#include "query/executor/expressions/cast.h"
#include "storage/index/index_rows.h"

namespace zarn::query {

namespace {

using data::Value;
using data::ValueKind;
namespace tc = storage::type_code;

constexpr int64_t kExactFloatInts = int64_t(1) << 53;  // every integer up to here is a double

Error cannot_store(const Value& v, storage::StorageTypeCode code, std::string_view column, uint64_t row) {
  std::string shown = v.fmt();
  if (shown.size() > 60) {
    shown.resize(57);
    shown.append("...");
  }
  return invalid_input("Cannot store {} value {} in {} column '{}' (row {})", data::value_kind_name(v.kind()), shown,
                       storage::data_type_name(storage::data_type_of_code(code)), column, row);
}

// Any integer kind as a signed 64-bit value, when it fits.
std::optional<int64_t> as_i64(const Value& v) {
  if (!v.is_integer()) return std::nullopt;
  return data::exact_int64(v);
}

std::optional<double> as_f64(const Value& v) {
  if (v.kind() == ValueKind::Float64) return v.as_float64();
  if (v.kind() == ValueKind::Float32) return double(v.as_float32());
  return std::nullopt;
}

std::string utc_text(int64_t seconds, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::to_string(seconds);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Result<Value> value_for_column(const Value& v, storage::StorageTypeCode code, std::string_view column, uint64_t row) {
  if (v.is_null()) return Value::null();
  auto refuse = [&] { return cannot_store(v, code, column, row); };
  if (code == tc::kBool) {
    if (v.kind() == ValueKind::Bool) return v;
    return refuse();
  }
  if (storage::is_integer_code(code)) {
    // Dates and timestamps are their day and microsecond counts.
    if (auto i = data::exact_int64(v)) return Value::int64(*i);
    if (auto f = as_f64(v)) {
      // Integral floats in range convert exactly; 2^63 itself does not fit.
      if (std::isfinite(*f) && std::trunc(*f) == *f && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0)
        return Value::int64(static_cast<int64_t>(*f));
    }
    return refuse();
  }
  if (storage::is_float_code(code)) {
    if (auto f = as_f64(v)) return Value::float64(*f);
    // Compared as integers: as doubles, 2^53 + 1 would pass as 2^53.
    if (auto i = as_i64(v); i && *i >= -kExactFloatInts && *i <= kExactFloatInts) return Value::float64(double(*i));
    return refuse();
  }
  if (code == tc::kString || code == tc::kStringDict || code == 0) {
    if (v.kind() == ValueKind::String) return v;
    if (v.kind() == ValueKind::Json || v.kind() == ValueKind::Bool || v.is_integer() || v.is_float())
      return Value::string(v.fmt());
    return refuse();
  }
  if (code == tc::kTimestamp) {
    if (v.kind() == ValueKind::Timestamp) return v;
    if (v.kind() == ValueKind::Date) return Value::timestamp(int64_t(v.as_date()) * 86400000000LL);
    if (v.kind() == ValueKind::String)
      if (auto t = parse_timestamp_micros(v.as_string())) return Value::timestamp(*t);
    return refuse();
  }
  if (code == tc::kDate) {
    if (v.kind() == ValueKind::Date) return v;
    if (v.kind() == ValueKind::String)
      if (auto d = parse_date_to_days(v.as_string());
          d && *d >= std::numeric_limits<int32_t>::min() && *d <= std::numeric_limits<int32_t>::max())
        return Value::date(int32_t(*d));
    return refuse();
  }
  if (code == tc::kBinary) {
    if (v.kind() == ValueKind::Binary || v.kind() == ValueKind::FixedList) return Value::binary(v.as_bytes());
    if (v.kind() == ValueKind::String)
      if (auto bytes = parse_vector_text(v.as_string())) return Value::binary(std::move(*bytes));
    return refuse();
  }
  if (code == tc::kBlob) {
    if (v.kind() == ValueKind::Binary || v.kind() == ValueKind::Blob) return Value::blob(v.as_bytes());
    return refuse();
  }
  // Vector columns take packed vectors only.
  if (v.kind() == ValueKind::FixedList) return v;
  if (v.kind() == ValueKind::String)
    if (auto bytes = parse_vector_text(v.as_string())) return Value::fixed_list(std::move(*bytes));
  return refuse();
}

Value evaluate_column_default(const storage::ColumnDefault& d, storage::StorageTypeCode code,
                              std::chrono::system_clock::time_point now) {
  using K = storage::ColumnDefault::Kind;
  const int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const int64_t now_s = floor_div(now_us, 1000000);
  const int64_t days = floor_div(now_s, 86400);
  const bool to_float = storage::is_float_code(code);
  const bool to_text = code == tc::kString || code == tc::kStringDict;
  switch (d.kind) {
    case K::Int:
      if (to_float) return Value::float64(double(d.int_value));
      if (code == tc::kTimestamp) return Value::timestamp(d.int_value);
      if (code == tc::kDate) return Value::date(int32_t(d.int_value));
      return Value::int64(d.int_value);
    case K::Float:
      if (storage::is_integer_code(code)) return Value::int64(int64_t(d.float_value));
      return Value::float64(d.float_value);
    case K::Text:
      if (code == tc::kTimestamp)
        if (auto t = parse_timestamp_micros(d.text)) return Value::timestamp(*t);
      if (code == tc::kDate)
        if (auto x = parse_date_to_days(d.text)) return Value::date(int32_t(*x));
      return Value::string(d.text);
    case K::Bool: return Value::boolean(d.bool_value);
    case K::Null: return Value::null();
    case K::CurrentDate:
      if (to_float) return Value::float64(double(days));
      if (to_text) return Value::string(utc_text(days * 86400, "%Y-%m-%d"));
      if (code == tc::kTimestamp) return Value::timestamp(days * 86400000000LL);
      if (code == tc::kDate) return Value::date(int32_t(days));
      return Value::int64(days);
    case K::CurrentTimestamp:
    case K::UnixTimestamp:
      if (to_float) return Value::float64(double(now_s));
      if (to_text)
        return Value::string(d.kind == K::CurrentTimestamp ? utc_text(now_s, "%Y-%m-%d %H:%M:%S")
                                                           : std::to_string(now_s));
      if (code == tc::kTimestamp)
        return Value::timestamp(d.kind == K::CurrentTimestamp ? now_us : now_s * 1000000);
      if (code == tc::kDate) return Value::date(int32_t(days));
      return Value::int64(now_s);
    case K::Date:
      if (to_float) return Value::float64(double(d.int_value));
      if (to_text) return Value::string(utc_text(d.int_value * 86400, "%Y-%m-%d"));
      if (code == tc::kTimestamp) return Value::timestamp(d.int_value * 86400000000LL);
      return Value::date(int32_t(d.int_value));
    case K::Timestamp:
      if (to_float) return Value::float64(double(d.int_value));
      if (to_text) return Value::string(utc_text(floor_div(d.int_value, 1000000), "%Y-%m-%d %H:%M:%S"));
      if (code == tc::kDate) return Value::date(int32_t(d.int_value / 86400000000LL));
      return Value::timestamp(d.int_value);
  }
  return Value::null();
}

Value cell_value(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return Value::null();
  if (array.type_id() == arrow::Type::TIMESTAMP)
    return Value::timestamp(static_cast<const arrow::TimestampArray&>(array).Value(row));
  if (array.type_id() == arrow::Type::DATE32)
    return Value::date(static_cast<const arrow::Date32Array&>(array).Value(row));
  return storage::arrow_value_at(array, row);
}

}  // namespace zarn::query

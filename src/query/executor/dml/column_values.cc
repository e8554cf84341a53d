/*
 * Turns SQL literals, column defaults and Arrow cells into the value kinds the write statements
 * work with. A literal is first read as the column's kind and then put through the storage
 * conversion, which has the last word on refusing it. The length check and the codec round trip
 * for vectors act on fixed-list values only, so a vector has to go through that conversion first;
 * one still in text or binary form would pass both untouched. Defaults are worked out separately
 * from the stored default and the statement's start time. Only the vector length check keeps
 * state, one remembered length per column.
 */
#include "query/executor/dml/column_values.h"

#include <arrow/array.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/format.h"
#include "compute/vector_quantization.h"
#include "query/executor/expressions/cast.h"
#include "storage/api/index_reads.h"
#include "storage/api/merged_reads.h"
#include "storage/api/rows.h"

namespace zarn::query {

namespace {

using data::Value;
using data::ValueKind;
namespace tc = storage::type_code;

// Formats in UTC, whatever the server's time zone. Seconds whose year does not fit a std::tm come
// back as their plain digits instead of a date.
std::string utc_text(int64_t seconds, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return std::to_string(seconds);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Rounds down where C++ division rounds toward zero, so moments before 1970 land in the right
// second and day: -1 / 86400 is 0, the correction makes it -1. b must not be zero; the callers
// pass positive constants.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Text that does not parse as the column's kind is no error here: it stays a string and the
// storage conversion decides on it. The column name and row number serve the refusal message and
// are handed on to that conversion.
Result<Value> value_for_column(const Value& v, storage::StorageTypeCode code, std::string_view column, uint64_t row) {
  if (v.is_null()) return Value::null();
  // SQL writes dates, timestamps and vectors as text: those are read as the
  // column's kind first. Everything else takes the row API's one rule, with
  // its refusals.
  Value given = v;
  const bool vector_column = storage::vector_codec_of_type(code) != storage::kNoCodec;
  if (v.kind() == ValueKind::String) {
    if (code == tc::kTimestamp) {
      if (auto t = parse_timestamp_micros(v.as_string())) given = Value::timestamp(*t);
    } else if (code == tc::kDate) {
      // The day count is narrowed to 32 bits below, so a date outside that range is left as text
      // rather than wrapped to another day.
      if (auto d = parse_date_to_days(v.as_string());
          d && *d >= std::numeric_limits<int32_t>::min() && *d <= std::numeric_limits<int32_t>::max())
        given = Value::date(int32_t(*d));
    } else if (vector_column) {
      if (auto bytes = parse_vector_text(v.as_string())) given = Value::fixed_list(std::move(*bytes));
    } else if (code == tc::kBinary) {
      // SQL has no byte literal: a vector's text gives its float32 bytes.
      if (auto bytes = parse_vector_text(v.as_string())) given = Value::binary(std::move(*bytes));
    }
  } else if ((v.kind() == ValueKind::Binary || v.kind() == ValueKind::Blob) && vector_column) {
    // A vector literal is its float32 elements, little-endian: the vector
    // the row API would store from the same list.
    if (v.as_bytes().size() % 4 != 0)
      return invalid_input("Cannot store bytes value of {} bytes in column '{}' ({}) at row {}: not a whole number "
                           "of 32-bit floats",
                           v.as_bytes().size(), column, storage::column_kind_label(code), row);
    given = Value::fixed_list(v.as_bytes());
  } else if (v.kind() == ValueKind::Date && code == tc::kTimestamp) {
    // Midnight of the date in microseconds: day 1 becomes 86400000000. The day is widened first
    // because the product does not fit 32 bits.
    given = Value::timestamp(int64_t(v.as_date()) * 86400000000LL);
  } else if ((v.kind() == ValueKind::Json || v.kind() == ValueKind::Bool || v.is_integer() || v.is_float()) &&
             (code == tc::kString || code == tc::kStringDict)) {
    // Text columns also hold what no other column kind can (UBIGINT values
    // above 2^63 among them): a number or a truth value as its text.
    given = Value::string(v.fmt());
  }
  ZARN_ASSIGN_OR_RETURN(Value stored, storage::convert_for_column(std::move(given), code, column, row));
  // The executor keeps the kinds of dates, timestamps and blobs.
  if (code == tc::kTimestamp && stored.kind() == ValueKind::Int64) return Value::timestamp(stored.as_int64());
  if (code == tc::kDate && stored.kind() == ValueKind::Int64) return Value::date(int32_t(stored.as_int64()));
  if (code == tc::kBlob && stored.kind() != ValueKind::Blob) return Value::blob(stored.as_bytes());
  if (code == tc::kBinary && stored.kind() != ValueKind::Binary) return Value::binary(stored.as_bytes());
  return stored;
}

// Encodes the floats with the column's codec and decodes them again, so the result carries the
// codec's rounding. Float32 vectors skip this, as they are returned as given.
Result<Value> vector_cell_as_stored(Value v, storage::StorageTypeCode code) {
  const uint8_t codec = storage::vector_codec_of_type(code);
  if (v.kind() != ValueKind::FixedList || codec == storage::kNoCodec || code == tc::kFloat32Vector) return v;
  const Value::Bytes& bytes = v.as_bytes();
  // Four bytes make one element: 12 bytes give 3 floats. They are copied because a byte buffer
  // need not be aligned for floats.
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  std::vector<uint8_t> payload;
  ZARN_TRY(compute::encode_vector_payload(static_cast<compute::VectorCodec>(codec), values, payload));
  ZARN_TRY(compute::decode_vector_payload(static_cast<compute::VectorCodec>(codec), payload, values.size(), values));
  return Value::fixed_list_of(values);
}

// The first vector seen for a column fixes the length that later ones must match, so one object
// should serve one whole statement.
Status VectorLengths::check(const std::string& column, const Value& v, uint64_t row) {
  if (v.kind() != ValueKind::FixedList) return ok_status();
  const auto at = schema_.column_index(column);
  if (!at || storage::vector_codec_of_type(schema_.columns[*at].second) == storage::kNoCodec) return ok_status();
  const uint32_t length = uint32_t(v.as_bytes().size() / 4);
  auto known = lengths_.find(column);
  if (known == lengths_.end()) {
    ZARN_ASSIGN_OR_RETURN(uint32_t stored, storage::vector_column_dimension(table_.file_object(), *at));
    // A stored length of 0 means the table has no vector to compare with. Then a first vector of 3
    // floats sets the length to 3, and a following one of 4 is refused as expected 3, got 4.
    known = lengths_.emplace(column, stored ? stored : length).first;
  }
  if (known->second != length)
    return invalid_input("Vector column '{}' dimension mismatch: expected {}, got {} at row {}", column,
                         known->second, length, row);
  return ok_status();
}

// Chooses by the kind of default first and by column type second. All time-based kinds derive from
// the one `now`, so rows given the same start time get the same value.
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
      // The cast drops the fraction toward zero: 2.7 becomes 2 and -2.7 becomes -2.
      if (storage::is_integer_code(code)) return Value::int64(int64_t(d.float_value));
      return Value::float64(d.float_value);
    case K::Text:
      // Text that does not parse as a timestamp or date falls through to the plain string below.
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
      // The two kinds differ here: at 1500000 microseconds the current timestamp keeps 1500000,
      // while the Unix timestamp counts whole seconds and gives 1000000.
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
      // Rounded down to the second, so -1 microsecond prints as 1969-12-31 23:59:59.
      if (to_text) return Value::string(utc_text(floor_div(d.int_value, 1000000), "%Y-%m-%d %H:%M:%S"));
      if (code == tc::kDate) return Value::date(int32_t(d.int_value / 86400000000LL));
      return Value::timestamp(d.int_value);
  }
  return Value::null();
}

// Nulls are answered first, since the slot behind a null holds no meaningful value. A timestamp's
// raw count is taken without looking at the array's unit, so it must be in microseconds.
Value cell_value(const arrow::Array& array, int64_t row) {
  if (array.IsNull(row)) return Value::null();
  if (array.type_id() == arrow::Type::TIMESTAMP)
    return Value::timestamp(static_cast<const arrow::TimestampArray&>(array).Value(row));
  if (array.type_id() == arrow::Type::DATE32)
    return Value::date(static_cast<const arrow::Date32Array&>(array).Value(row));
  if (array.type_id() == arrow::Type::FIXED_SIZE_LIST) {
    // A vector column's row: its float32 elements as they are stored.
    const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
    if (list.value_type()->id() == arrow::Type::FLOAT) {
      const auto& floats = static_cast<const arrow::FloatArray&>(*list.values());
      // value_offset counts in elements from the start of the child array and includes any slicing
      // of the list: with lists of 3 in an unsliced array, row 2 starts at float 6 and 12 bytes
      // are copied.
      const auto* first = reinterpret_cast<const uint8_t*>(floats.raw_values() + list.value_offset(row));
      return Value::fixed_list(Value::Bytes(first, first + 4 * static_cast<size_t>(list.value_length(row))));
    }
  }
  return storage::arrow_value_at(array, row);
}

}  // namespace zarn::query

/*
 * Decides whether a value may enter a column and in what cell form, or builds the error that names
 * the value, column and row. convert_for_column lets Null through, then branches on the column's
 * code: integer codes go through exact_integer or exact_unsigned, float codes through exact_float,
 * and the other codes test the value's kind alone. The exact helpers return nothing instead of
 * rounding, and the caller turns that into a refusal. Their out_of_range flag only selects the
 * reason added to the message. No state is kept between calls.
 */
#include "storage/file/format/value_conversion.h"

#include <cmath>
#include <limits>

#include "common/format.h"

namespace zarn::storage {

namespace {

using data::Value;
using data::ValueKind;

// The value for a message, cut so that a large text or vector stays short.
std::string shown(const Value& v) {
  // Texts are cut to 40, while byte strings and vectors show only their size. A vector's elements
  // take four bytes each, so 4096 bytes read "of 1024 elements".
  switch (v.kind()) {
    case ValueKind::String: return "'" + excerpt(v.as_string(), 40) + "'";
    case ValueKind::Binary:
    case ValueKind::Blob: return format("of {} bytes", v.as_bytes().size());
    case ValueKind::FixedList: return format("of {} elements", v.as_bytes().size() / 4);
    default: return excerpt(v.fmt(), 40);
  }
}

// The reason is optional: without one, the message ends at the row number.
Error refuse(const Value& v, StorageTypeCode code, std::string_view column, uint64_t row,
              std::string_view reason = {}) {
  std::string text = format("Cannot store {} value {} in column '{}' ({}) at row {}", value_kind_label(v), shown(v),
                            excerpt(column), column_kind_label(code), row);
  if (!reason.empty()) text += format(": {}", reason);
  // The finished text goes in as an argument, not as the format string, because a value or column
  // name may itself contain braces.
  return invalid_input("{}", text);
}

// Both ends are inclusive.
struct IntRange {
  int64_t low;
  int64_t high;
};

// Codes without a case get the full int64 range, so the check passes for them. The uint64 code
// does not come here: convert_for_column returns before the lookup.
IntRange range_of(StorageTypeCode code) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  switch (code) {
    case 2: return {-128, 127};
    case 3: return {-32768, 32767};
    case 4:
    case 16:  // dates are a signed 32-bit count of days
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case 6: return {0, 255};
    case 7: return {0, 65535};
    case 8: return {0, 4294967295LL};
    default: return {std::numeric_limits<int64_t>::min(), kMax};
  }
}

// The exact integer a value stands for, when it is one that fits 64 bits.
std::optional<int64_t> exact_integer(const Value& v, bool& out_of_range) {
  // Cleared first, so that an empty result with the flag still false means "not an integer" and
  // one with it true means "an integer, but too large or too small".
  out_of_range = false;
  if (v.is_integer()) {
    // Only an unsigned value above the signed range has no int64.
    const std::optional<int64_t> i = data::exact_int64(v);
    out_of_range = !i;
    return i;
  }
  if (v.kind() != ValueKind::Float32 && v.kind() != ValueKind::Float64) return std::nullopt;
  // Widening a float32 to double is exact, so the tests below judge the value that was given.
  const double d = v.kind() == ValueKind::Float32 ? v.as_float32() : v.as_float64();
  // 3.0 passes; 2.5, NaN and the infinities leave here with the flag false and are refused without
  // a range reason.
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // [-2^63, 2^63): 2^63 itself converts to no int64.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    out_of_range = true;
    return std::nullopt;
  }
  // The range test has to come before this cast, since converting a double outside int64 is
  // undefined behaviour.
  return static_cast<int64_t>(d);
}

// The exact unsigned integer a value stands for, when it is one that fits 64
// bits; `out_of_range` tells an integer outside [0, 2^64) from a non-integer.
std::optional<uint64_t> exact_unsigned(const Value& v, bool& out_of_range) {
  out_of_range = false;
  // Taken before the signed route below, which has no result for values of 2^63 and above.
  if (v.kind() == ValueKind::UInt64) return v.as_uint64();
  if (v.kind() == ValueKind::Float32 || v.kind() == ValueKind::Float64) {
    const double d = v.kind() == ValueKind::Float32 ? v.as_float32() : v.as_float64();
    if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
    // -1.0 and 2^64 set the flag. -0.0 is not below zero and becomes 0.
    out_of_range = d < 0 || d >= 18446744073709551616.0;
    if (out_of_range) return std::nullopt;
    return static_cast<uint64_t>(d);
  }
  const std::optional<int64_t> i = exact_integer(v, out_of_range);
  if (!i) return std::nullopt;
  out_of_range = *i < 0;
  if (out_of_range) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

// The double a value stands for exactly, when there is one.
std::optional<double> exact_float(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Float32: return v.as_float32();
    case ValueKind::Float64: return v.as_float64();
    case ValueKind::UInt64: {
      const uint64_t u = v.as_uint64();
      const double d = static_cast<double>(u);
      // The bound is tested before the cast back: 2^64 - 1 rounds up to 2^64, which no uint64
      // holds. The round trip catches the rest: 2^53 + 1 becomes 2^53 as a double and no longer
      // matches.
      if (d >= 18446744073709551616.0 || static_cast<uint64_t>(d) != u) return std::nullopt;
      return d;
    }
    default: break;
  }
  if (!v.is_integer()) return std::nullopt;
  const std::optional<int64_t> i = data::exact_int64(v);
  if (!i) return std::nullopt;
  const double d = static_cast<double>(*i);
  // As above for signed values, where the largest int64 rounds up to 2^63. No lower bound is
  // needed because -2^63 is itself a double.
  if (d >= 9223372036854775808.0 || static_cast<int64_t>(d) != *i) return std::nullopt;
  return d;
}

}  // namespace

std::string_view value_kind_label(const Value& v) {
  // Tested before the switch, so that integer kinds of different widths share one label.
  if (v.is_integer()) return "int";
  switch (v.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return "bool";
    case ValueKind::Float32:
    case ValueKind::Float64: return "float";
    case ValueKind::String: return "str";
    case ValueKind::Binary:
    case ValueKind::Blob: return "bytes";
    case ValueKind::FixedList: return "vector";
    case ValueKind::Json: return "json";
    case ValueKind::Timestamp: return "timestamp";
    case ValueKind::Date: return "date";
    case ValueKind::Array: return "list";
    default: return "unknown";
  }
}

std::string_view column_kind_label(StorageTypeCode code) {
  // Indexed by storage code, so the order must follow the codes: 5 is "int64", 17 is "float32
  // vector". Codes 12 and 14, plain and dictionary strings, share "str".
  static constexpr std::string_view kLabels[] = {
      "untyped",        "bool",           "int8",          "int16",         "int32",           "int64",
      "uint8",          "uint16",         "uint32",        "uint64",        "float32",         "float64",
      "str",            "bytes",          "str",           "timestamp",     "date",            "float32 vector",
      "float16 vector", "blob",           "bfloat16 vector", "int8 vector", "uint8 vector",    "bit1 vector",
      "turboquant2 vector", "turboquant3 vector", "turboquant4 vector"};
  return code < std::size(kLabels) ? kLabels[code] : "unknown";
}

Result<Value> convert_for_column(Value v, StorageTypeCode code, std::string_view column, uint64_t row) {
  // Comes before the branches, so Null is accepted for every code.
  if (v.is_null()) return v;
  const ValueKind kind = v.kind();
  if (code == type_code::kUntyped) return v;
  if (code == type_code::kBool) {
    if (kind == ValueKind::Bool) return v;
    return refuse(v, code, column, row);
  }
  if (is_int64_code(code)) {
    // Refused by kind, so that true is not stored as 1.
    if (kind == ValueKind::Bool) return refuse(v, code, column, row);
    // A count is unpacked only when value and column are of the same kind. A Date given to a
    // timestamp column goes on to the numeric rules below.
    if (code == type_code::kTimestamp && kind == ValueKind::Timestamp) return Value::int64(v.as_timestamp());
    if (code == type_code::kDate && kind == ValueKind::Date) return Value::int64(v.as_date());
    bool out_of_range = false;
    if (code == type_code::kUInt64) {
      // The whole unsigned range, held as the 64 bits of the signed cell.
      const std::optional<uint64_t> u = exact_unsigned(v, out_of_range);
      if (!u) return refuse(v, code, column, row, out_of_range ? "out of the column's range" : "");
      // 2^64 - 1 is held as the cell -1; stored_cell_value in the header reverses this.
      return Value::int64(static_cast<int64_t>(*u));
    }
    const std::optional<int64_t> i = exact_integer(v, out_of_range);
    if (!i) return refuse(v, code, column, row, out_of_range ? "out of the column's range" : "");
    const IntRange range = range_of(code);
    // Reached only with an exact integer, so just the width is left to test: an int8 column takes
    // -128 and refuses 128.
    if (*i < range.low || *i > range.high) return refuse(v, code, column, row, "out of the column's range");
    return Value::int64(*i);
  }
  if (is_float_code(code)) {
    if (kind == ValueKind::Bool) return refuse(v, code, column, row);
    const std::optional<double> d = exact_float(v);
    // An integer such as 2^53 + 1 gets the reason; a string is refused with the plain message.
    if (!d) return refuse(v, code, column, row, v.is_integer() ? "no float holds this integer exactly" : "");
    // Infinities and NaN a float32 holds; a finite value beyond its largest
    // is refused as a narrow integer's out-of-range value is.
    if (code == type_code::kFloat32 && std::isfinite(*d) && std::fabs(*d) > std::numeric_limits<float>::max())
      return refuse(v, code, column, row, "out of the column's range");
    // The cell is Float64 for a float32 column too, so 0.1 leaves here unrounded.
    return Value::float64(*d);
  }
  if (code == type_code::kString || code == type_code::kStringDict) {
    if (kind == ValueKind::String) return v;
    return refuse(v, code, column, row);
  }
  if (code == type_code::kBinary || code == type_code::kBlob) {
    // Only byte strings: a list of numbers has no one byte form, and taking
    // its float32 bytes would store something other than what was given.
    if (kind == ValueKind::Binary || kind == ValueKind::Blob) return v;
    return refuse(v, code, column, row);
  }
  // The remaining codes take any FixedList; its length is not compared with the column's here.
  if (kind == ValueKind::FixedList) return v;
  return refuse(v, code, column, row);
}

std::optional<StorageTypeCode> natural_column_code(const Value& v) {
  // The width of the first value does not narrow the column: 5 gives int64, not int8, and a
  // Float32 below gives float64.
  if (v.is_integer()) return type_code::kInt64;
  switch (v.kind()) {
    case ValueKind::Bool: return type_code::kBool;
    case ValueKind::Float32:
    case ValueKind::Float64: return type_code::kFloat64;
    case ValueKind::String: return type_code::kString;
    case ValueKind::Binary: return type_code::kBinary;
    case ValueKind::Blob: return type_code::kBlob;
    case ValueKind::FixedList: return type_code::kFloat32Vector;
    case ValueKind::Timestamp: return type_code::kTimestamp;
    case ValueKind::Date: return type_code::kDate;
    default: return std::nullopt;
  }
}

}  // namespace zarn::storage

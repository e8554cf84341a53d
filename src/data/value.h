// The engine's single scalar: one cell of any column type, held by value.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace zarn::data {

// A JSON document. Objects keep their keys in ascending byte order (std::map);
// numbers hold an unsigned, a signed (negative values only) or a float form.
using JsonDoc = nlohmann::json;

// The kinds of a Value. The position is the stored kind index of the record
// form, so the order must never change.
enum class ValueKind : uint8_t {
  Null, Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64,
  String, Binary, Blob, FixedList, Json, Timestamp, Date, Array,
};
inline constexpr uint32_t kValueKindCount = 20;

// "Null", "Bool", "Int8", ... as used in the debug form.
std::string_view value_kind_name(ValueKind kind);

class Value {
 public:
  using Bytes = std::vector<uint8_t>;
  using List = std::vector<Value>;

  Value() = default;  // Null

  static Value null() { return Value(); }
  static Value boolean(bool v) { return make<ValueKind::Bool>(v); }
  static Value int8(int8_t v) { return make<ValueKind::Int8>(v); }
  static Value int16(int16_t v) { return make<ValueKind::Int16>(v); }
  static Value int32(int32_t v) { return make<ValueKind::Int32>(v); }
  static Value int64(int64_t v) { return make<ValueKind::Int64>(v); }
  static Value uint8(uint8_t v) { return make<ValueKind::UInt8>(v); }
  static Value uint16(uint16_t v) { return make<ValueKind::UInt16>(v); }
  static Value uint32(uint32_t v) { return make<ValueKind::UInt32>(v); }
  static Value uint64(uint64_t v) { return make<ValueKind::UInt64>(v); }
  static Value float32(float v) { return make<ValueKind::Float32>(v); }
  static Value float64(double v) { return make<ValueKind::Float64>(v); }
  static Value string(std::string v) { return make<ValueKind::String>(std::move(v)); }
  static Value binary(Bytes v) { return make<ValueKind::Binary>(std::move(v)); }
  static Value blob(Bytes v) { return make<ValueKind::Blob>(std::move(v)); }
  // A float32 vector as consecutive little-endian 32-bit floats.
  static Value fixed_list(Bytes v) { return make<ValueKind::FixedList>(std::move(v)); }
  static Value fixed_list_of(std::span<const float> v);
  static Value json(JsonDoc v) { return make<ValueKind::Json>(std::move(v)); }
  static Value timestamp(int64_t v) { return make<ValueKind::Timestamp>(v); }
  static Value date(int32_t v) { return make<ValueKind::Date>(v); }
  static Value array(List v) { return make<ValueKind::Array>(std::move(v)); }

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return kind() == ValueKind::Null; }
  // Any of Int8..Int64, UInt8..UInt64 (not Timestamp or Date).
  bool is_integer() const;
  bool is_float() const { return kind() == ValueKind::Float32 || kind() == ValueKind::Float64; }

  // Typed access; the kind must match (checked by assertion).
  bool as_bool() const { return get<ValueKind::Bool>(); }
  int8_t as_int8() const { return get<ValueKind::Int8>(); }
  int16_t as_int16() const { return get<ValueKind::Int16>(); }
  int32_t as_int32() const { return get<ValueKind::Int32>(); }
  int64_t as_int64() const { return get<ValueKind::Int64>(); }
  uint8_t as_uint8() const { return get<ValueKind::UInt8>(); }
  uint16_t as_uint16() const { return get<ValueKind::UInt16>(); }
  uint32_t as_uint32() const { return get<ValueKind::UInt32>(); }
  uint64_t as_uint64() const { return get<ValueKind::UInt64>(); }
  float as_float32() const { return get<ValueKind::Float32>(); }
  double as_float64() const { return get<ValueKind::Float64>(); }
  const std::string& as_string() const { return get<ValueKind::String>(); }
  // The bytes of a Binary, Blob or FixedList.
  const Bytes& as_bytes() const;
  // The text of a String, and the bytes of a Binary, Blob or FixedList,
  // moved out: the value keeps an empty payload of its kind.
  std::string take_string() && { return std::move(const_cast<std::string&>(as_string())); }
  Bytes take_bytes() && { return std::move(const_cast<Bytes&>(as_bytes())); }
  const JsonDoc& as_json() const { return get<ValueKind::Json>(); }
  int64_t as_timestamp() const { return get<ValueKind::Timestamp>(); }
  int32_t as_date() const { return get<ValueKind::Date>(); }
  const List& as_array() const { return get<ValueKind::Array>(); }

  // The deep copy (the copy constructor is deep too).
  Value clone() const { return *this; }

  // Text form: what SQL rendering, messages, statistics and string
  // conversion show.
  std::string fmt() const;
  void append_fmt(std::string& out) const;
  // Debug text: "Null", "Int64(5)", "Float64(3.0)", "String(\"a\")",
  // "Binary([1, 2])", "Array([Null, Bool(true)])". Parse errors and stored
  // plan-feedback keys contain it, so its form is fixed.
  std::string debug() const;

  // Conversion for JSON output; non-finite floats become null.
  JsonDoc to_json() const;

  // Record form of side files: u32 kind index, then the payload (defined in
  // value_record.cc, beside the shared record readers of value_record.h).
  size_t record_size() const;
  void encode_record(std::vector<uint8_t>& out) const;
  // Reads one record from the front of `in` and advances it. Errors on short
  // input, bad bytes, unknown kinds, arrays nested deeper than
  // kMaxRecordDepth and Json payloads (written, but not loadable).
  static Result<Value> decode_record(std::span<const uint8_t>& in);

  // Kind and payload equal (floats compare as floats: NaN != NaN).
  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  using Payload = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t,
                               uint16_t, uint32_t, uint64_t, float, double, std::string, Bytes,
                               Bytes, Bytes, JsonDoc, int64_t, int32_t, List>;

  template <ValueKind K, class T>
  static Value make(T&& v) {
    Value out;
    out.v_.template emplace<static_cast<size_t>(K)>(std::forward<T>(v));
    return out;
  }
  template <ValueKind K>
  const std::variant_alternative_t<static_cast<size_t>(K), Payload>& get() const {
    assert(kind() == K);
    return *std::get_if<static_cast<size_t>(K)>(&v_);
  }

  Payload v_;
};

// The value as a 64-bit integer when it is exactly one: an integer kind that
// fits (UInt64 above INT64_MAX does not), a timestamp or a date. Nothing for
// every other kind.
std::optional<int64_t> exact_int64(const Value& v);

// The value coerced to the 64-bit integer an integer cell stores: integers
// (UInt64 by its bit pattern), timestamps and dates as they are, a Bool as 0
// or 1, a finite float within +-9.2e18 truncated toward zero. Nothing for
// every other kind.
std::optional<int64_t> coerced_int64(const Value& v);

// Appends the compact JSON text of a document: no whitespace, keys in
// ascending order, floats in the shortest plain form (or by `write_float`
// when given), non-finite floats as null.
using JsonFloatWriter = void (*)(std::string& out, double v);
void json_value_write(const JsonDoc& doc, std::string& out, JsonFloatWriter write_float = nullptr);
// A JSON string literal: quote, backslash and the bytes below 0x20 escaped
// (\b \t \n \f \r, else \u00xx), every other byte (non-ASCII UTF-8 too)
// copied as is.
void append_json_string(std::string& out, std::string_view s);
std::string json_text(const JsonDoc& doc);

}  // namespace zarn::data

// The JSON forms of the scalar Value and of the column type.
#include <cmath>
#include <limits>

#include "query/sql_json/tree_json.h"

namespace zarn::sql::json {

namespace {

using data::JsonDoc;
using data::ValueKind;

// The position of a name is its kind: deserialize_value_json casts the index found here straight
// to ValueKind. The order must therefore follow the enum, so "Int32" at index 4 has to be
// ValueKind 4. The spellings must also match data::value_kind_name, which the writer uses.
const std::initializer_list<std::string_view> kValueNames = {
    "Null",   "Bool",    "Int8",    "Int16",  "Int32",  "Int64",     "UInt8", "UInt16",    "UInt32", "UInt64",
    "Float32", "Float64", "String", "Binary", "Blob",   "FixedList", "Json",  "Timestamp", "Date",   "Array"};

// Bytes become a list of plain numbers, so the two bytes 1 and 255 are written as the elements 1
// and 255. read_byte_list takes the same form back.
void write_bytes(const Value::Bytes& bytes, JsonWriter& w) {
  w.list(bytes, [&](uint8_t b) { w.u64(b); });
}

// Reads any JSON value into a document; containers count against the
// allowance, so the recursion is bounded by it.
Result<JsonDoc> read_doc(JsonReader& r) {
  // The next character alone picks the form. Anything that starts none of the listed forms is left
  // to r.number() to accept or refuse.
  int c = r.peek();
  switch (c) {
    case '{': {
      JsonDoc obj = JsonDoc::object();
      ZARN_TRY(read_object(r, [&](const std::string& key) -> Status {
        ZARN_ASSIGN_OR_RETURN(JsonDoc v, read_doc(r));
        // If the same key comes through twice, the assignment keeps the later value.
        obj[key] = std::move(v);
        return ok_status();
      }));
      return obj;
    }
    case '[': {
      JsonDoc arr = JsonDoc::array();
      ZARN_TRY(read_array(r, [&]() -> Status {
        ZARN_ASSIGN_OR_RETURN(JsonDoc v, read_doc(r));
        arr.push_back(std::move(v));
        return ok_status();
      }));
      return arr;
    }
    case '"': {
      ZARN_ASSIGN_OR_RETURN(std::string s, r.string());
      return JsonDoc(std::move(s));
    }
    case 't':
    case 'f': {
      ZARN_ASSIGN_OR_RETURN(bool b, r.boolean());
      return JsonDoc(b);
    }
    case 'n': {
      ZARN_TRY(r.null_literal());
      return JsonDoc();
    }
    default: {
      ZARN_ASSIGN_OR_RETURN(JsonReader::Number n, r.number());
      // Integers stay integers instead of passing through double, which can't hold each whole
      // number above 2^53. Unsigned has its own branch because 18446744073709551615 fits uint64_t
      // but not int64_t.
      if (n.kind == JsonReader::Number::Unsigned) return JsonDoc(n.u);
      if (n.kind == JsonReader::Number::Signed) return JsonDoc(n.i);
      return JsonDoc(n.f);
    }
  }
}

// Reads only the bare payload for a kind already taken from the variant name. The closing brace is
// left to close_variant in the caller.
Result<Value> read_payload(JsonReader& r, ValueKind kind) {
  switch (kind) {
    case ValueKind::Null: {
      ZARN_TRY(r.null_literal());
      return Value::null();
    }
    case ValueKind::Bool: {
      ZARN_ASSIGN_OR_RETURN(bool b, r.boolean());
      return Value::boolean(b);
    }
    case ValueKind::Int8: {
      // The bounds are those of the target type, so the narrowing cast can't change a value within
      // them: 127 fits, 128 does not. The other small integer kinds follow the same pattern.
      ZARN_ASSIGN_OR_RETURN(int64_t v, r.int_in(INT8_MIN, INT8_MAX));
      return Value::int8(static_cast<int8_t>(v));
    }
    case ValueKind::Int16: {
      ZARN_ASSIGN_OR_RETURN(int64_t v, r.int_in(INT16_MIN, INT16_MAX));
      return Value::int16(static_cast<int16_t>(v));
    }
    // Both kinds carry a 32-bit integer, so only the variant name tells a Date from an Int32.
    case ValueKind::Int32:
    case ValueKind::Date: {
      ZARN_ASSIGN_OR_RETURN(int64_t v, r.int_in(INT32_MIN, INT32_MAX));
      return kind == ValueKind::Date ? Value::date(static_cast<int32_t>(v)) : Value::int32(static_cast<int32_t>(v));
    }
    case ValueKind::Int64:
    case ValueKind::Timestamp: {
      ZARN_ASSIGN_OR_RETURN(int64_t v, r.i64());
      return kind == ValueKind::Timestamp ? Value::timestamp(v) : Value::int64(v);
    }
    case ValueKind::UInt8: {
      ZARN_ASSIGN_OR_RETURN(int64_t v, r.int_in(0, UINT8_MAX));
      return Value::uint8(static_cast<uint8_t>(v));
    }
    case ValueKind::UInt16: {
      ZARN_ASSIGN_OR_RETURN(int64_t v, r.int_in(0, UINT16_MAX));
      return Value::uint16(static_cast<uint16_t>(v));
    }
    case ValueKind::UInt32: {
      ZARN_ASSIGN_OR_RETURN(int64_t v, r.int_in(0, UINT32_MAX));
      return Value::uint32(static_cast<uint32_t>(v));
    }
    case ValueKind::UInt64: {
      ZARN_ASSIGN_OR_RETURN(uint64_t v, r.u64());
      return Value::uint64(v);
    }
    case ValueKind::Float32: {
      ZARN_ASSIGN_OR_RETURN(double v, r.f64());
      return Value::float32(static_cast<float>(v));
    }
    case ValueKind::Float64: {
      ZARN_ASSIGN_OR_RETURN(double v, r.f64());
      return Value::float64(v);
    }
    case ValueKind::String: {
      ZARN_ASSIGN_OR_RETURN(std::string s, r.string());
      return Value::string(std::move(s));
    }
    case ValueKind::Binary:
    case ValueKind::Blob:
    case ValueKind::FixedList: {
      // The three byte kinds look alike in JSON, so kind alone decides which Value is built.
      ZARN_ASSIGN_OR_RETURN(auto bytes, read_byte_list(r));
      if (kind == ValueKind::Binary) return Value::binary(std::move(bytes));
      if (kind == ValueKind::Blob) return Value::blob(std::move(bytes));
      return Value::fixed_list(std::move(bytes));
    }
    case ValueKind::Json: {
      ZARN_ASSIGN_OR_RETURN(JsonDoc doc, read_doc(r));
      return Value::json(std::move(doc));
    }
    case ValueKind::Array: {
      // Elements are complete tagged values, so this recurses through deserialize_value_json and
      // arrays may nest or mix kinds.
      ZARN_ASSIGN_OR_RETURN(auto list, json_read_value_list(r));
      return Value::array(std::move(list));
    }
  }
  // Reached only when kind matches no case above, for example after a name is added to kValueNames
  // without a case here.
  return r.error("unknown value kind");
}

}  // namespace

void serialize_value_json(const Value& v, JsonWriter& w) {
  // Null has no payload and is written as the bare string "Null"; the other kinds take the form
  // {"Int32":5}.
  if (v.is_null()) {
    w.string("Null");
    return;
  }
  w.open_variant(data::value_kind_name(v.kind()));
  switch (v.kind()) {
    case ValueKind::Null: break;
    case ValueKind::Bool: w.boolean(v.as_bool()); break;
    case ValueKind::Int8: w.i64(v.as_int8()); break;
    case ValueKind::Int16: w.i64(v.as_int16()); break;
    case ValueKind::Int32: w.i64(v.as_int32()); break;
    case ValueKind::Int64: w.i64(v.as_int64()); break;
    case ValueKind::UInt8: w.u64(v.as_uint8()); break;
    case ValueKind::UInt16: w.u64(v.as_uint16()); break;
    case ValueKind::UInt32: w.u64(v.as_uint32()); break;
    case ValueKind::UInt64: w.u64(v.as_uint64()); break;
    case ValueKind::Float32: w.f32(v.as_float32()); break;
    case ValueKind::Float64: w.f64(v.as_float64()); break;
    case ValueKind::String: w.string(v.as_string()); break;
    case ValueKind::Binary:
    case ValueKind::Blob:
    case ValueKind::FixedList: write_bytes(v.as_bytes(), w); break;
    // The document is written straight into the writer's text as ordinary untagged JSON, with
    // append_f64 formatting its floats.
    case ValueKind::Json: data::json_value_write(v.as_json(), w.text(), &append_f64); break;
    case ValueKind::Timestamp: w.i64(v.as_timestamp()); break;
    case ValueKind::Date: w.i64(v.as_date()); break;
    case ValueKind::Array: w.list(v.as_array(), [&](const Value& item) { serialize_value_json(item, w); }); break;
  }
  w.ch('}');
}

Result<Value> deserialize_value_json(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  ZARN_ASSIGN_OR_RETURN(size_t i, variant_index(r, head.name, kValueNames));
  auto kind = static_cast<ValueKind>(i);
  if (!head.payload) {
    // A bare name is complete only for Null. {"Null":null} is accepted too, through read_payload,
    // and gives the same value.
    if (kind != ValueKind::Null) return r.error(format("invalid type: unit variant, expected variant `{}` with its value", head.name));
    return Value::null();
  }
  ZARN_ASSIGN_OR_RETURN(Value v, read_payload(r, kind));
  // Must follow the payload read, since it consumes the end of the object that read_variant_head
  // opened.
  ZARN_TRY(close_variant(r));
  return v;
}

Result<std::vector<Value>> json_read_value_list(JsonReader& r) {
  return read_vector<Value>(r, [&] { return deserialize_value_json(r); });
}

void serialize_data_type_json(DataType t, JsonWriter& w) { w.string(storage::data_type_name(t)); }

Result<DataType> deserialize_data_type_json(JsonReader& r) {
  ZARN_ASSIGN_OR_RETURN(VariantHead head, read_variant_head(r));
  auto t = storage::data_type_from_name(head.name);
  if (!t) return r.error(format("unknown variant `{}`, expected a column type", head.name));
  // The writer emits a bare string, but the object form with a null payload is also accepted and
  // gives the same type.
  if (head.payload) {
    ZARN_TRY(r.null_literal());
    ZARN_TRY(close_variant(r));
  }
  return *t;
}

}  // namespace zarn::sql::json

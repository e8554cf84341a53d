/*
 * Turns a Value into its text, debug and JSON forms, and into 64-bit integers. Each conversion
 * switches on the kind and reads the payload through the typed accessor of that kind; arrays
 * recurse into their elements. The text form hands JSON payloads to json_value_write, which walks
 * the document itself and appends to the caller's string, and the debug form falls back on the
 * text form for kinds that need no special notation. to_json builds a document instead of text,
 * which json_text can then render.
 */
#include "data/value.h"

#include <cmath>
#include <cstring>

#include "common/debug_text.h"
#include "common/format.h"
#include "data/utf8.h"

namespace zarn::data {

namespace {

// Indexed by the numeric value of ValueKind, so the names must stay in the order of the enum.
constexpr std::string_view kKindNames[kValueKindCount] = {
    "Null",   "Bool",   "Int8",    "Int16",   "Int32",   "Int64",    "UInt8",
    "UInt16", "UInt32", "UInt64",  "Float32", "Float64", "String",   "Binary",
    "Blob",   "FixedList", "Json", "Timestamp", "Date",  "Array",
};

template <class T>
void append_int(std::string& out, T v) {
  detail::append_arg(out, v);
}

// JSON has no byte type, so bytes become an array of numbers from 0 to 255, in unsigned form.
JsonDoc bytes_to_json(const Value::Bytes& bytes) {
  JsonDoc arr = JsonDoc::array();
  for (uint8_t b : bytes) arr.push_back(static_cast<uint64_t>(b));
  return arr;
}

// JSON has no notation for NaN or infinity.
JsonDoc float_to_json(double v) { return std::isfinite(v) ? JsonDoc(v) : JsonDoc(nullptr); }

// Non-negative integers take the unsigned representation, negative ones the
// signed one, so equal numbers always have one form.
JsonDoc signed_to_json(int64_t v) {
  return v < 0 ? JsonDoc(v) : JsonDoc(static_cast<uint64_t>(v));
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Read as unsigned so that bytes of 0x80 and above do not turn negative and fall into the
  // control-character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}


std::string_view value_kind_name(ValueKind kind) {
  auto i = static_cast<size_t>(kind);
  // The bound check lets a kind cast from an unknown number get a name instead of reading past the
  // table.
  return i < kValueKindCount ? kKindNames[i] : "Unknown";
}

Value Value::fixed_list_of(std::span<const float> v) {
  // Stored little-endian; the engine only targets little-endian hosts.
  Bytes bytes(v.size() * sizeof(float));
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
  return fixed_list(std::move(bytes));
}

bool Value::is_integer() const {
  // Relies on the enum keeping the signed and unsigned integer kinds in one unbroken range. Bool
  // lies below it and the floats above.
  return kind() >= ValueKind::Int8 && kind() <= ValueKind::UInt64;
}

// The three kinds store the same C++ type as separate variant alternatives, so the payload has to
// be fetched by the index of the actual kind.
const Value::Bytes& Value::as_bytes() const {
  assert(kind() == ValueKind::Binary || kind() == ValueKind::Blob ||
         kind() == ValueKind::FixedList);
  switch (kind()) {
    case ValueKind::Blob: return get<ValueKind::Blob>();
    case ValueKind::FixedList: return get<ValueKind::FixedList>();
    default: return get<ValueKind::Binary>();
  }
}

std::string Value::fmt() const {
  std::string out;
  append_fmt(out);
  return out;
}

// Appends to what `out` already holds, so nested arrays build one string without temporaries for
// each element. Strings are neither quoted nor escaped: an array holding "a, b" and one holding
// "a" and "b" both read [a, b].
void Value::append_fmt(std::string& out) const {
  switch (kind()) {
    case ValueKind::Null: out.append("null"); return;
    case ValueKind::Bool: out.append(as_bool() ? "true" : "false"); return;
    case ValueKind::Int8: append_int(out, as_int8()); return;
    case ValueKind::Int16: append_int(out, as_int16()); return;
    case ValueKind::Int32: append_int(out, as_int32()); return;
    case ValueKind::Int64: append_int(out, as_int64()); return;
    case ValueKind::UInt8: append_int(out, as_uint8()); return;
    case ValueKind::UInt16: append_int(out, as_uint16()); return;
    case ValueKind::UInt32: append_int(out, as_uint32()); return;
    case ValueKind::UInt64: append_int(out, as_uint64()); return;
    case ValueKind::Float32: detail::append_float(out, as_float32()); return;
    case ValueKind::Float64: detail::append_float(out, as_float64()); return;
    case ValueKind::String: out.append(as_string()); return;
    case ValueKind::Binary: {
      const Bytes& b = as_bytes();
      // Bytes that form valid UTF-8 are shown as text; otherwise only their count is given, as in
      // <binary_data_3bytes>.
      if (is_valid_utf8(b.data(), b.size())) out.append(b.begin(), b.end());
      else out.append(zarn::format("<binary_data_{}bytes>", b.size()));
      return;
    }
    case ValueKind::Blob: out.append(zarn::format("<blob_{}bytes>", as_bytes().size())); return;
    case ValueKind::FixedList:
      // Four bytes make one float32, so 12 bytes are shown as 3 dims.
      out.append(zarn::format("<vector_{}dims>", as_bytes().size() / 4));
      return;
    case ValueKind::Json: json_value_write(as_json(), out); return;
    case ValueKind::Timestamp: append_int(out, as_timestamp()); return;
    case ValueKind::Date: append_int(out, as_date()); return;
    case ValueKind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : as_array()) {
        if (!first) out.append(", ");
        first = false;
        e.append_fmt(out);
      }
      out.push_back(']');
      return;
    }
  }
}

// Wraps the payload in the name of its kind, which keeps values apart that share a text form:
// Int32(5) and Int64(5) both read 5 in fmt(). Null has no payload and returns before the
// parenthesis is opened.
std::string Value::debug() const {
  std::string out(value_kind_name(kind()));
  if (is_null()) return out;
  out.push_back('(');
  // Elements of the byte and value lists are separated by ", ".
  auto append_list = [&out](const auto& items, auto&& append_item) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out.append(", ");
      first = false;
      append_item(item);
    }
    out.push_back(']');
  };
  switch (kind()) {
    case ValueKind::Float32: append_debug_float(out, as_float32()); break;
    case ValueKind::Float64: append_debug_float(out, as_float64()); break;
    case ValueKind::String: append_debug_string(out, as_string()); break;
    case ValueKind::Binary:
    case ValueKind::Blob:
    case ValueKind::FixedList:
      // Bytes are listed as numbers even when they are readable text, unlike in the text form.
      append_list(as_bytes(), [&out](uint8_t b) { append_int(out, b); });
      break;
    case ValueKind::Array:
      // Calls debug() on the elements, so each one carries its own kind name.
      append_list(as_array(), [&out](const Value& e) { out.append(e.debug()); });
      break;
    default: append_fmt(out); break;  // integers, Bool and Json as in the text form
  }
  out.push_back(')');
  return out;
}

// The result no longer tells the kinds apart: an Int8, a Date and an Int64 of the same number give
// the same JSON number, and byte kinds become arrays.
JsonDoc Value::to_json() const {
  switch (kind()) {
    case ValueKind::Null: return JsonDoc(nullptr);
    case ValueKind::Bool: return JsonDoc(as_bool());
    case ValueKind::Int8: return signed_to_json(as_int8());
    case ValueKind::Int16: return signed_to_json(as_int16());
    case ValueKind::Int32: return signed_to_json(as_int32());
    case ValueKind::Int64: return signed_to_json(as_int64());
    case ValueKind::Timestamp: return signed_to_json(as_timestamp());
    case ValueKind::Date: return signed_to_json(as_date());
    case ValueKind::UInt8: return JsonDoc(static_cast<uint64_t>(as_uint8()));
    case ValueKind::UInt16: return JsonDoc(static_cast<uint64_t>(as_uint16()));
    case ValueKind::UInt32: return JsonDoc(static_cast<uint64_t>(as_uint32()));
    case ValueKind::UInt64: return JsonDoc(as_uint64());
    // Widening is exact, so the document holds the float's true value: 0.1f arrives as about
    // 0.10000000149, not as 0.1.
    case ValueKind::Float32: return float_to_json(static_cast<double>(as_float32()));
    case ValueKind::Float64: return float_to_json(as_float64());
    case ValueKind::String: return JsonDoc(as_string());
    case ValueKind::Binary:
    case ValueKind::Blob:
    case ValueKind::FixedList: return bytes_to_json(as_bytes());
    case ValueKind::Json: return as_json();
    case ValueKind::Array: {
      JsonDoc arr = JsonDoc::array();
      for (const Value& e : as_array()) arr.push_back(e.to_json());
      return arr;
    }
  }
  return JsonDoc(nullptr);
}

// Recurses once per level of nesting and passes `write_float` down, so one writer serves the whole
// document.
void json_value_write(const JsonDoc& doc, std::string& out, JsonFloatWriter write_float) {
  using T = JsonDoc::value_t;
  switch (doc.type()) {
    case T::null:
    case T::discarded: out.append("null"); return;
    case T::boolean: out.append(doc.get<bool>() ? "true" : "false"); return;
    case T::number_integer: append_int(out, doc.get<int64_t>()); return;
    case T::number_unsigned: append_int(out, doc.get<uint64_t>()); return;
    case T::number_float: {
      double v = doc.get<double>();
      // Tested before the writer is chosen, so a custom writer receives finite numbers only.
      if (!std::isfinite(v)) out.append("null");
      else if (write_float) write_float(out, v);
      else detail::append_float(out, v);
      return;
    }
    case T::string: append_json_string(out, doc.get_ref<const std::string&>()); return;
    // Goes through an array document, so the bytes 1 and 2 are written as [1,2].
    case T::binary: json_value_write(bytes_to_json(doc.get_binary()), out, write_float); return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const JsonDoc& e : doc) {
        if (!first) out.push_back(',');
        first = false;
        json_value_write(e, out, write_float);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      // The map behind the object iterates in key order, which gives the ascending keys without a
      // sort.
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, it.key());
        out.push_back(':');
        json_value_write(it.value(), out, write_float);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string json_text(const JsonDoc& doc) {
  std::string out;
  json_value_write(doc, out);
  return out;
}

std::optional<int64_t> exact_int64(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Int8: return v.as_int8();
    case ValueKind::Int16: return v.as_int16();
    case ValueKind::Int32: return v.as_int32();
    case ValueKind::Int64: return v.as_int64();
    case ValueKind::UInt8: return v.as_uint8();
    case ValueKind::UInt16: return v.as_uint16();
    case ValueKind::UInt32: return v.as_uint32();
    case ValueKind::UInt64:
      // Compared as unsigned, before the cast: INT64_MAX itself passes, and one more returns
      // nothing.
      if (v.as_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      return static_cast<int64_t>(v.as_uint64());
    case ValueKind::Timestamp: return v.as_timestamp();
    case ValueKind::Date: return v.as_date();
    default: return std::nullopt;
  }
}

std::optional<int64_t> coerced_int64(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Bool: return v.as_bool() ? 1 : 0;
    // Wraps instead of failing, unlike exact_int64: UINT64_MAX becomes -1.
    case ValueKind::UInt64: return static_cast<int64_t>(v.as_uint64());
    case ValueKind::Float32:
    case ValueKind::Float64: {
      // Both float kinds are brought to double, so one range test serves both.
      const double d = v.kind() == ValueKind::Float32 ? v.as_float32() : v.as_float64();
      // Out-of-range floats have no integer form.
      if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return std::nullopt;
      // The cast drops the fraction, so 2.9 gives 2 and -2.9 gives -2. The limit of 9.2e18 lies
      // just under 2^63, about 9.223e18; casting a double outside the int64 range would be
      // undefined.
      return static_cast<int64_t>(d);
    }
    // The other integer kinds, Timestamp and Date convert there; what is left, such as String or
    // Null, yields nothing.
    default: return exact_int64(v);
  }
}

}  // namespace zarn::data

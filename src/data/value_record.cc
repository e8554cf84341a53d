/*
 * Writes values as binary records and reads them back from a cursor that moves forward as bytes
 * are consumed. Variable-length data carries a u64 length or count in front, and a value starts
 * with its u32 kind index. The readers check a count against the bytes left before they allocate
 * or copy, and pass errors up to the caller. RecordFields adds a count of fields on top, for
 * records read field by field in order. For values, record_size, encode_record and decode_value
 * describe the same layout and must change together.
 */
#include "data/value_record.h"

#include <algorithm>

#include "data/utf8.h"
#include "data/value.h"

namespace zarn::data {

// ---- shared writers and readers ----

void record_put_bytes(std::vector<uint8_t>& out, const uint8_t* data, size_t size) {
  // The u64 length in front is what record_read_bytes and record_read_string read first.
  record_put<uint64_t>(out, size);
  out.insert(out.end(), data, data + size);
}

Error record_unexpected_end() { return unexpected_eof("unexpected end of input"); }

Result<bool> record_read_bool(RecordCursor& in) {
  ZARN_ASSIGN_OR_RETURN(uint8_t b, record_read<uint8_t>(in));
  // Accepting only 0 and 1 leaves each boolean a single encoded form.
  if (b > 1) return invalid_data("invalid boolean byte {}, expected 0 or 1", b);
  return b == 1;
}

Result<uint32_t> record_read_variant(RecordCursor& in, uint32_t count) {
  ZARN_ASSIGN_OR_RETURN(uint32_t index, record_read<uint32_t>(in));
  // Callers cast the index to an enum, so a number outside the known range has to be stopped here.
  if (index >= count) {
    return json_error_custom("invalid value: integer `{}`, expected variant index 0 <= i < {}", index,
                             count);
  }
  return index;
}

// Reads a count and rejects one that the remaining bytes cannot hold. `min_element_size` is the
// fewest bytes an element can take; with 0 the check is skipped and the count is returned as read.
Result<uint64_t> record_read_count(RecordCursor& in, size_t min_element_size) {
  ZARN_ASSIGN_OR_RETURN(uint64_t count, record_read<uint64_t>(in));
  // Dividing avoids the overflow that multiplying a huge count could cause. With 40 bytes left and
  // 8 per element, 5 passes and 6 fails.
  if (min_element_size > 0 && count > in.size() / min_element_size) return record_unexpected_end();
  return count;
}

// Caps the memory reserved up front at kRecordReserveBytes, whatever count the input claims; a
// longer list grows as its elements are really read. `element_size` must not be zero.
size_t record_reserve_hint(uint64_t count, size_t element_size) {
  return static_cast<size_t>(std::min<uint64_t>(count, kRecordReserveBytes / element_size));
}

Result<std::vector<uint8_t>> record_read_bytes(RecordCursor& in) {
  ZARN_ASSIGN_OR_RETURN(uint64_t len, record_read_count(in, 1));
  // The count check has shown that `len` bytes remain, so the end iterator stays within the
  // cursor.
  std::vector<uint8_t> out(in.begin(), in.begin() + len);
  in = in.subspan(len);
  return out;
}

Result<std::string> record_read_string(RecordCursor& in) {
  ZARN_ASSIGN_OR_RETURN(uint64_t len, record_read_count(in, 1));
  // Checked in place, before the copy. On failure the cursor has moved past the length but not
  // past the text.
  if (!is_valid_utf8(in.data(), len)) return invalid_data("invalid UTF-8 in text");
  std::string out(reinterpret_cast<const char*>(in.data()), len);
  in = in.subspan(len);
  return out;
}

Result<std::vector<uint64_t>> record_read_u64_list(RecordCursor& in) {
  ZARN_ASSIGN_OR_RETURN(uint64_t count, record_read_count(in, sizeof(uint64_t)));
  // The count was checked against the bytes left, so count * 8 below cannot overflow.
  std::vector<uint64_t> out(count);
  // memcpy because the bytes in the record need not be aligned for uint64_t. The numbers are taken
  // in the byte order of the host.
  if (count > 0) std::memcpy(out.data(), in.data(), count * sizeof(uint64_t));
  in = in.subspan(count * sizeof(uint64_t));
  return out;
}

// Counts a field as taken and hands out the shared cursor. The caller must read that field
// completely before asking for the next one, since nothing here skips bytes left unread.
Result<RecordCursor*> RecordFields::next_field() {
  if (left_ == 0) {
    return invalid_data("missing field: the record holds {} fields, field {} was asked for", taken_,
                        taken_ + 1);
  }
  --left_;
  ++taken_;
  return &in_;
}

Result<uint64_t> record_next_u64(RecordFields& fields) {
  ZARN_ASSIGN_OR_RETURN(RecordCursor * in, fields.next_field());
  return record_read<uint64_t>(*in);
}

// One tag byte, then a u64 only when the tag is 1: an absent option takes 1 byte, a present one 9.
Result<std::optional<uint64_t>> record_next_option(RecordFields& fields) {
  ZARN_ASSIGN_OR_RETURN(RecordCursor * in, fields.next_field());
  ZARN_ASSIGN_OR_RETURN(uint8_t tag, record_read<uint8_t>(*in));
  if (tag == 0) return std::optional<uint64_t>();
  if (tag != 1) return invalid_data("invalid option tag {}, expected 0 or 1", tag);
  ZARN_ASSIGN_OR_RETURN(uint64_t v, record_read<uint64_t>(*in));
  return std::optional<uint64_t>(v);
}

// The whole list counts as one field, however many texts it holds.
Result<std::vector<std::string>> record_next_list(RecordFields& fields) {
  ZARN_ASSIGN_OR_RETURN(RecordCursor * in, fields.next_field());
  // Each text takes at least its u64 length.
  ZARN_ASSIGN_OR_RETURN(uint64_t count, record_read_count(*in, sizeof(uint64_t)));
  std::vector<std::string> out;
  out.reserve(record_reserve_hint(count, sizeof(std::string)));
  for (uint64_t i = 0; i < count; ++i) {
    ZARN_ASSIGN_OR_RETURN(std::string s, record_read_string(*in));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::optional<std::vector<std::string>>> record_next_string_list(RecordFields& fields) {
  // A record that ends before this field gives no list instead of an error. That differs from a
  // field that is present with a count of 0, which gives an empty list.
  if (fields.exhausted()) return std::optional<std::vector<std::string>>();
  ZARN_ASSIGN_OR_RETURN(std::vector<std::string> list, record_next_list(fields));
  return std::optional<std::vector<std::string>>(std::move(list));
}

// ---- the Value record ----

namespace {

// Untagged JSON: numbers are 8 bytes whatever their representation, so the
// form cannot be read back.
size_t json_record_size(const JsonDoc& doc) {
  using T = JsonDoc::value_t;
  // Each size must equal what json_encode_record appends for the same type; null appends nothing
  // and so counts 0.
  switch (doc.type()) {
    case T::null:
    case T::discarded: return 0;
    case T::boolean: return 1;
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: return 8;
    case T::string: return 8 + doc.get_ref<const std::string&>().size();
    // Each byte is written as a u64, so 3 bytes take 8 + 24 = 32.
    case T::binary: return 8 + 8 * doc.get_binary().size();
    case T::array: {
      size_t n = 8;
      for (const JsonDoc& e : doc) n += json_record_size(e);
      return n;
    }
    case T::object: {
      size_t n = 8;
      // The first 8 is the key's length. {"a":1} takes 8 for the count, 8 + 1 for the key and 8
      // for the number, 25 in all.
      for (auto it = doc.begin(); it != doc.end(); ++it) n += 8 + it.key().size() + json_record_size(it.value());
      return n;
    }
  }
  return 0;
}

// Appends payloads without type marks, so the same 8 bytes may be an integer, a float or the start
// of a string.
void json_encode_record(const JsonDoc& doc, std::vector<uint8_t>& out) {
  using T = JsonDoc::value_t;
  switch (doc.type()) {
    case T::null:
    case T::discarded: return;
    case T::boolean: record_put_bool(out, doc.get<bool>()); return;
    case T::number_integer: record_put<int64_t>(out, doc.get<int64_t>()); return;
    case T::number_unsigned: record_put<uint64_t>(out, doc.get<uint64_t>()); return;
    case T::number_float: record_put<double>(out, doc.get<double>()); return;
    case T::string: record_put_string(out, doc.get_ref<const std::string&>()); return;
    case T::binary:  // written as the array of byte numbers it prints as
      record_put<uint64_t>(out, doc.get_binary().size());
      for (uint8_t b : doc.get_binary()) record_put<uint64_t>(out, b);
      return;
    case T::array:
      record_put<uint64_t>(out, doc.size());
      for (const JsonDoc& e : doc) json_encode_record(e, out);
      return;
    case T::object:
      record_put<uint64_t>(out, doc.size());
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        record_put_string(out, it.key());
        json_encode_record(it.value(), out);
      }
      return;
  }
}

// Reads one value and, for an array, calls itself for the elements. `depth` is the number of
// arrays around this value. On an error the cursor stays where reading stopped, so it does not
// point at the next record.
Result<Value> decode_value(RecordCursor& in, int depth) {
  ZARN_ASSIGN_OR_RETURN(uint32_t index, record_read_variant(in, kValueKindCount));
  switch (static_cast<ValueKind>(index)) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Bool: {
      ZARN_ASSIGN_OR_RETURN(bool v, record_read_bool(in));
      return Value::boolean(v);
    }
// Builds the case for a kind whose payload is one fixed-width number: read TYPE, then wrap it with
// the factory MAKE. TYPE sets how many bytes are consumed and must match what encode_record
// writes.
#define ZARN_FIXED_KIND(KIND, TYPE, MAKE)                   \
  case ValueKind::KIND: {                                   \
    ZARN_ASSIGN_OR_RETURN(TYPE v, record_read<TYPE>(in));   \
    return Value::MAKE(v);                                  \
  }
    ZARN_FIXED_KIND(Int8, int8_t, int8)
    ZARN_FIXED_KIND(Int16, int16_t, int16)
    ZARN_FIXED_KIND(Int32, int32_t, int32)
    ZARN_FIXED_KIND(Int64, int64_t, int64)
    ZARN_FIXED_KIND(UInt8, uint8_t, uint8)
    ZARN_FIXED_KIND(UInt16, uint16_t, uint16)
    ZARN_FIXED_KIND(UInt32, uint32_t, uint32)
    ZARN_FIXED_KIND(UInt64, uint64_t, uint64)
    ZARN_FIXED_KIND(Float32, float, float32)
    ZARN_FIXED_KIND(Float64, double, float64)
    ZARN_FIXED_KIND(Timestamp, int64_t, timestamp)
    ZARN_FIXED_KIND(Date, int32_t, date)
#undef ZARN_FIXED_KIND
    case ValueKind::String: {
      ZARN_ASSIGN_OR_RETURN(std::string v, record_read_string(in));
      return Value::string(std::move(v));
    }
    case ValueKind::Binary:
    case ValueKind::Blob:
    case ValueKind::FixedList: {
      ZARN_ASSIGN_OR_RETURN(Value::Bytes v, record_read_bytes(in));
      // The three kinds share one payload layout, so the index read at the start decides which of
      // them is rebuilt.
      if (index == static_cast<uint32_t>(ValueKind::Blob)) return Value::blob(std::move(v));
      if (index == static_cast<uint32_t>(ValueKind::FixedList)) return Value::fixed_list(std::move(v));
      return Value::binary(std::move(v));
    }
    // Fails before any payload is read. One JSON element therefore makes the whole array around it
    // fail as well.
    case ValueKind::Json:
      return json_error_custom(
          "a JSON document cannot be read from a record: its form does not describe its own types");
    case ValueKind::Array: {
      // Tested before the elements are read, which bounds the recursion. The outermost array has
      // depth 0, so exactly kMaxRecordDepth nested arrays are accepted and one more is refused.
      if (depth >= kMaxRecordDepth) {
        return invalid_data("value record nests arrays deeper than {} levels", kMaxRecordDepth);
      }
      // Each element takes at least its u32 kind index.
      ZARN_ASSIGN_OR_RETURN(uint64_t count, record_read_count(in, sizeof(uint32_t)));
      Value::List items;
      // A Value in memory is much larger than the 4 bytes an element may take in the record, so
      // the count check alone would still allow a very large reservation.
      items.reserve(record_reserve_hint(count, sizeof(Value)));
      for (uint64_t i = 0; i < count; ++i) {
        ZARN_ASSIGN_OR_RETURN(Value e, decode_value(in, depth + 1));
        items.push_back(std::move(e));
      }
      return Value::array(std::move(items));
    }
  }
  return record_unexpected_end();  // unreachable: the index was checked
}

}  // namespace

// Computes the exact length of what encode_record appends, without writing it. The string "abc"
// takes 4 + 8 + 3 = 15 bytes.
size_t Value::record_size() const {
  constexpr size_t kTag = 4;
  switch (kind()) {
    case ValueKind::Null: return kTag;
    case ValueKind::Bool:
    case ValueKind::Int8:
    case ValueKind::UInt8: return kTag + 1;
    case ValueKind::Int16:
    case ValueKind::UInt16: return kTag + 2;
    case ValueKind::Int32:
    case ValueKind::UInt32:
    case ValueKind::Float32:
    case ValueKind::Date: return kTag + 4;
    case ValueKind::Int64:
    case ValueKind::UInt64:
    case ValueKind::Float64:
    case ValueKind::Timestamp: return kTag + 8;
    case ValueKind::String: return kTag + 8 + as_string().size();
    case ValueKind::Binary:
    case ValueKind::Blob:
    case ValueKind::FixedList: return kTag + 8 + as_bytes().size();
    case ValueKind::Json: return kTag + json_record_size(as_json());
    case ValueKind::Array: {
      size_t n = kTag + 8;
      // Elements are full records with their own kind index: an array of Null and a Bool takes 12
      // + 4 + 5 = 21 bytes.
      for (const Value& e : as_array()) n += e.record_size();
      return n;
    }
  }
  return kTag;
}

void Value::encode_record(std::vector<uint8_t>& out) const {
  // The enum position goes into the record, so reordering the kinds would change the meaning of
  // records already written.
  record_put<uint32_t>(out, static_cast<uint32_t>(kind()));
  switch (kind()) {
    case ValueKind::Null: return;
    case ValueKind::Bool: record_put_bool(out, as_bool()); return;
    // Where no type is named, the return type of the accessor sets the width of the payload.
    // Changing an accessor's type would change the record form.
    case ValueKind::Int8: record_put(out, as_int8()); return;
    case ValueKind::Int16: record_put(out, as_int16()); return;
    case ValueKind::Int32: record_put(out, as_int32()); return;
    case ValueKind::Int64: record_put(out, as_int64()); return;
    case ValueKind::UInt8: record_put(out, as_uint8()); return;
    case ValueKind::UInt16: record_put(out, as_uint16()); return;
    case ValueKind::UInt32: record_put(out, as_uint32()); return;
    case ValueKind::UInt64: record_put(out, as_uint64()); return;
    case ValueKind::Float32: record_put(out, as_float32()); return;
    case ValueKind::Float64: record_put(out, as_float64()); return;
    case ValueKind::Timestamp: record_put(out, as_timestamp()); return;
    case ValueKind::Date: record_put(out, as_date()); return;
    case ValueKind::String: record_put_string(out, as_string()); return;
    case ValueKind::Binary:
    case ValueKind::Blob:
    case ValueKind::FixedList: record_put_bytes(out, as_bytes().data(), as_bytes().size()); return;
    case ValueKind::Json: json_encode_record(as_json(), out); return;
    case ValueKind::Array:
      record_put<uint64_t>(out, as_array().size());
      for (const Value& e : as_array()) e.encode_record(out);
      return;
  }
}

// Starts with no enclosing array. Bytes after the value stay in `in`, so records can be read one
// after another.
Result<Value> Value::decode_record(RecordCursor& in) { return decode_value(in, 0); }

}  // namespace zarn::data

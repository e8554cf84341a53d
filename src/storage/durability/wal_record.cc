/*
 * Turns log records into framed little-endian bytes and back. Encoding builds the payload first,
 * then appends the frame header, the payload and, if asked, a CRC-32 over both. Reading goes in
 * two steps: `wal_frame_at` tests bounds, checksum and kind without parsing the payload, and
 * `decode_wal_frame` then parses it through a bounded cursor, so a log can be walked cheaply.
 * Inserted cells and update values have separate tag sets and formats. Writer and reader functions
 * mirror each other field by field, so a change to one side needs the same change on the other.
 * Nothing here keeps state between calls or touches a file.
 */
#include "storage/durability/wal_record.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "data/utf8.h"

namespace zarn::storage {

namespace {

// These sizes are part of the log format: the payload length sits at offset 9 (1 + 8), the payload
// starts at 13, and the checksum follows the payload.
constexpr size_t kFrameSize = 13;  // kind u8, timestamp u64, payload_len u32
constexpr size_t kCrcSize = 4;

// ---- little-endian bytes ----

template <class T>
void put(std::string& out, T v) {
  // Widening to 64 bits sign-extends a negative value, but only the low sizeof(T) bytes are
  // written, so the two's complement form survives: int16 -2 becomes FE FF. T decides the width on
  // disk, which is why callers cast sizes to a fixed type first.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
}

// Reads sizeof(T) bytes without checking that they are there; the caller tests the length first.
// It works at any alignment, since it goes byte by byte.
template <class T>
T get_le(const char* p) {
  uint64_t v = 0;
  // The step through uint8_t matters: a char of 0x80 or above may be negative, and its sign
  // extension would set every higher bit of the result.
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return static_cast<T>(v);
}

// Logs the bit pattern rather than a converted number, so negative zero and NaN bits reach the log
// unchanged.
void put_f64(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  put(out, bits);
}

uint32_t crc32_of(std::string_view bytes) {
  // crc32_z takes a size_t length where crc32 takes a 32-bit one: a frame with a payload near the
  // 4 GiB limit is longer than 32 bits can count.
  return static_cast<uint32_t>(::crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// A bounded reader over one payload. Every read checks the bytes left; a
// short read fails with the cursor's own message.
class Cursor {
 public:
  // Both arguments are views, so the payload and the message must outlive the cursor; the callers
  // here pass string literals as messages.
  Cursor(std::string_view bytes, std::string_view short_message) : rest_(bytes), short_(short_message) {}

  size_t left() const { return rest_.size(); }

  template <class T>
  Result<T> next() {
    // A failed read consumes nothing. `take` behaves the same.
    if (rest_.size() < sizeof(T)) return invalid_data(short_);
    T v = get_le<T>(rest_.data());
    rest_.remove_prefix(sizeof(T));
    return v;
  }

  // Hands out a view into the payload, not a copy. The length is compared with the bytes left
  // before anything is cut, so a damaged length gives an error instead of a read past the end.
  Result<std::string_view> take(uint64_t n) {
    if (n > rest_.size()) return invalid_data(short_);
    std::string_view v = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return v;
  }

  Result<std::string> text(uint64_t n) {
    ZARN_ASSIGN_OR_RETURN(std::string_view v, take(n));
    if (!data::is_valid_utf8(v)) return invalid_data("Invalid UTF-8 in WAL record");
    return std::string(v);
  }

 private:
  std::string_view rest_;
  std::string_view short_;
};

// ---- cells of logged inserts ----

enum CellTag : uint8_t { kNull = 0, kBool = 1, kInt64 = 2, kFloat64 = 3, kString = 4, kBinary = 5, kBlob = 6 };

// For inserted cells: a u32 byte count, then the bytes, so embedded zero bytes need no escaping.
void put_bytes32(std::string& out, const std::string& bytes) {
  put(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
}

Status put_name(std::string& out, const std::string& name) {
  // The length goes into a u16, so a name of 65535 bytes is the longest accepted. A longer one is
  // refused, as a wrapped length would make the reader take name bytes for the cell's tag.
  if (name.size() > UINT16_MAX) return invalid_input("WAL column name too long: {} bytes", name.size());
  put(out, static_cast<uint16_t>(name.size()));
  out += name;
  return ok_status();
}

// Row layout: u32 cell count, then per cell a u16 name length, the name, a tag byte and the value.
// A row with the single Int cell "id" takes 4 + 2 + 2 + 1 + 8 = 17 bytes. The CellTag numbers are
// stored in logs, so renumbering them would make existing logs read as other types.
Status put_cells(std::string& out, const WalRow& row) {
  put(out, static_cast<uint32_t>(row.size()));
  for (const auto& [name, value] : row) {
    ZARN_TRY(put_name(out, name));
    switch (value.kind()) {
      case FieldKind::Null: put(out, uint8_t{kNull}); break;
      case FieldKind::Bool: put(out, uint8_t{kBool}); put(out, static_cast<uint8_t>(value.as_bool())); break;
      case FieldKind::Int: put(out, uint8_t{kInt64}); put(out, value.as_int()); break;
      case FieldKind::Float: put(out, uint8_t{kFloat64}); put_f64(out, value.as_float()); break;
      case FieldKind::String: put(out, uint8_t{kString}); put_bytes32(out, value.bytes()); break;
      case FieldKind::Binary:
      // A vector shares the binary tag and therefore reads back as a binary value; the log does
      // not keep the difference.
      case FieldKind::Vector: put(out, uint8_t{kBinary}); put_bytes32(out, value.bytes()); break;
      case FieldKind::Blob: put(out, uint8_t{kBlob}); put_bytes32(out, value.bytes()); break;
    }
  }
  return ok_status();
}

Result<WalValue> read_cell_value(Cursor& c) {
  ZARN_ASSIGN_OR_RETURN(uint8_t tag, c.next<uint8_t>());
  switch (tag) {
    case kNull: return WalValue::null();
    case kBool: {
      ZARN_ASSIGN_OR_RETURN(uint8_t b, c.next<uint8_t>());
      return WalValue::boolean(b != 0);
    }
    case kInt64: {
      ZARN_ASSIGN_OR_RETURN(int64_t v, c.next<int64_t>());
      return WalValue::integer(v);
    }
    case kFloat64: {
      ZARN_ASSIGN_OR_RETURN(uint64_t bits, c.next<uint64_t>());
      double v;
      std::memcpy(&v, &bits, 8);
      return WalValue::real(v);
    }
    case kString:
    case kBinary:
    case kBlob: {
      ZARN_ASSIGN_OR_RETURN(uint32_t n, c.next<uint32_t>());
      if (tag == kString) {
        // Only string cells are tested for UTF-8; binary and blob cells take the bytes as they
        // are.
        ZARN_ASSIGN_OR_RETURN(std::string s, c.text(n));
        return WalValue::string(std::move(s));
      }
      ZARN_ASSIGN_OR_RETURN(std::string_view b, c.take(n));
      return tag == kBinary ? WalValue::binary(std::string(b)) : WalValue::blob(std::string(b));
    }
    default: return invalid_data("Invalid value type");
  }
}

Result<WalRow> read_cells(Cursor& c) {
  ZARN_ASSIGN_OR_RETURN(uint32_t count, c.next<uint32_t>());
  WalRow row;
  // The count comes from the log, so no space is reserved for it: a count larger than the payload
  // can hold ends at the first short read.
  for (uint32_t i = 0; i < count; ++i) {
    ZARN_ASSIGN_OR_RETURN(uint16_t name_len, c.next<uint16_t>());
    ZARN_ASSIGN_OR_RETURN(std::string name, c.text(name_len));
    ZARN_ASSIGN_OR_RETURN(WalValue value, read_cell_value(c));
    // Should a name occur twice in a row, the later cell replaces the earlier one.
    row.insert_or_assign(std::move(name), std::move(value));
  }
  return row;
}


// ---- values of logged updates ----

// Deeper arrays are refused: their decoding recurses once per level.
constexpr int kMaxArrayNesting = 64;

void put_f32(std::string& out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  put(out, bits);
}

Status put_len32(std::string& out, size_t n) {
  // Used for byte lengths and for array element counts alike. A failure here comes after the
  // value's tag was written; `encode_update_value` removes such leftovers.
  if (n > UINT32_MAX) return invalid_input("WAL update value too large: {} bytes", n);
  put(out, static_cast<uint32_t>(n));
  return ok_status();
}

Status put_update_value(const data::Value& v, std::string& out, int depth) {
  using K = data::ValueKind;
  // The tag is the numeric value of data::ValueKind itself, so the order of that enum is part of
  // the log format. It is unrelated to the CellTag numbers of inserted cells.
  put(out, static_cast<uint8_t>(v.kind()));
  switch (v.kind()) {
    case K::Null: break;
    case K::Bool: put(out, static_cast<uint8_t>(v.as_bool())); break;
    case K::Int8: put(out, v.as_int8()); break;
    case K::Int16: put(out, v.as_int16()); break;
    case K::Int32: put(out, v.as_int32()); break;
    case K::Int64: put(out, v.as_int64()); break;
    case K::UInt8: put(out, v.as_uint8()); break;
    case K::UInt16: put(out, v.as_uint16()); break;
    case K::UInt32: put(out, v.as_uint32()); break;
    case K::UInt64: put(out, v.as_uint64()); break;
    case K::Float32: put_f32(out, v.as_float32()); break;
    case K::Float64: put_f64(out, v.as_float64()); break;
    case K::String:
      ZARN_TRY(put_len32(out, v.as_string().size()));
      out += v.as_string();
      break;
    case K::Binary:
    case K::Blob:
    case K::FixedList: {
      const auto& b = v.as_bytes();
      ZARN_TRY(put_len32(out, b.size()));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case K::Json: {
      // JSON is logged as text and parsed again on reading.
      std::string text = data::json_text(v.as_json());
      ZARN_TRY(put_len32(out, text.size()));
      out += text;
      break;
    }
    case K::Timestamp: put(out, v.as_timestamp()); break;
    case K::Date: put(out, v.as_date()); break;
    case K::Array:
      // The outermost value has depth 0, so 64 arrays inside one another are accepted and the 65th
      // is refused. `read_update_value` applies the same bound, so whatever nesting is written can
      // be read back.
      if (depth >= kMaxArrayNesting) return invalid_input("WAL update value nested too deeply");
      ZARN_TRY(put_len32(out, v.as_array().size()));
      for (const data::Value& e : v.as_array()) ZARN_TRY(put_update_value(e, out, depth + 1));
      break;
  }
  return ok_status();
}

// Decodes one value from the front of `in` and moves `in` past it. On an error `in` stays where it
// was, because the work is done on a cursor and, for arrays, on a local view.
Result<data::Value> read_update_value(std::string_view& in, int depth) {
  using data::Value;
  if (in.empty()) return invalid_data("Empty UPDATE value");
  uint8_t tag = static_cast<uint8_t>(in[0]);
  // Must come before the switch, which has no default: an unknown tag would match no case and come
  // back as if it were a null.
  if (tag >= data::kValueKindCount) return invalid_data("Invalid UPDATE value tag");
  Cursor c(in.substr(1), "Truncated UPDATE value");
  // Binary, Blob and FixedList share this layout of u32 length and bytes; only the tag tells them
  // apart. The bytes are copied, so the value does not depend on the log buffer.
  auto bytes = [&]() -> Result<Value::Bytes> {
    ZARN_ASSIGN_OR_RETURN(uint32_t n, c.next<uint32_t>());
    ZARN_ASSIGN_OR_RETURN(std::string_view b, c.take(n));
    return Value::Bytes(b.begin(), b.end());
  };
  Value v;
  switch (static_cast<data::ValueKind>(tag)) {
    case data::ValueKind::Null: break;
    case data::ValueKind::Bool: { ZARN_ASSIGN_OR_RETURN(uint8_t b, c.next<uint8_t>()); v = Value::boolean(b != 0); break; }
    case data::ValueKind::Int8: { ZARN_ASSIGN_OR_RETURN(int8_t x, c.next<int8_t>()); v = Value::int8(x); break; }
    case data::ValueKind::Int16: { ZARN_ASSIGN_OR_RETURN(int16_t x, c.next<int16_t>()); v = Value::int16(x); break; }
    case data::ValueKind::Int32: { ZARN_ASSIGN_OR_RETURN(int32_t x, c.next<int32_t>()); v = Value::int32(x); break; }
    case data::ValueKind::Int64: { ZARN_ASSIGN_OR_RETURN(int64_t x, c.next<int64_t>()); v = Value::int64(x); break; }
    case data::ValueKind::UInt8: { ZARN_ASSIGN_OR_RETURN(uint8_t x, c.next<uint8_t>()); v = Value::uint8(x); break; }
    case data::ValueKind::UInt16: { ZARN_ASSIGN_OR_RETURN(uint16_t x, c.next<uint16_t>()); v = Value::uint16(x); break; }
    case data::ValueKind::UInt32: { ZARN_ASSIGN_OR_RETURN(uint32_t x, c.next<uint32_t>()); v = Value::uint32(x); break; }
    case data::ValueKind::UInt64: { ZARN_ASSIGN_OR_RETURN(uint64_t x, c.next<uint64_t>()); v = Value::uint64(x); break; }
    case data::ValueKind::Float32: {
      ZARN_ASSIGN_OR_RETURN(uint32_t bits, c.next<uint32_t>());
      float f;
      std::memcpy(&f, &bits, 4);
      v = Value::float32(f);
      break;
    }
    case data::ValueKind::Float64: {
      ZARN_ASSIGN_OR_RETURN(uint64_t bits, c.next<uint64_t>());
      double d;
      std::memcpy(&d, &bits, 8);
      v = Value::float64(d);
      break;
    }
    case data::ValueKind::String: {
      ZARN_ASSIGN_OR_RETURN(uint32_t n, c.next<uint32_t>());
      ZARN_ASSIGN_OR_RETURN(std::string_view t, c.take(n));
      if (!data::is_valid_utf8(t)) return invalid_data("Invalid UTF-8 in UPDATE value");
      v = Value::string(std::string(t));
      break;
    }
    case data::ValueKind::Binary: { ZARN_ASSIGN_OR_RETURN(auto b, bytes()); v = Value::binary(std::move(b)); break; }
    case data::ValueKind::Blob: { ZARN_ASSIGN_OR_RETURN(auto b, bytes()); v = Value::blob(std::move(b)); break; }
    case data::ValueKind::FixedList: { ZARN_ASSIGN_OR_RETURN(auto b, bytes()); v = Value::fixed_list(std::move(b)); break; }
    case data::ValueKind::Json: {
      ZARN_ASSIGN_OR_RETURN(uint32_t n, c.next<uint32_t>());
      ZARN_ASSIGN_OR_RETURN(std::string_view t, c.take(n));
      // With exceptions off, a parse failure comes back as a discarded document, which is then
      // turned into an ordinary decode error.
      data::JsonDoc doc = data::JsonDoc::parse(t, nullptr, /*allow_exceptions=*/false);
      if (doc.is_discarded()) return invalid_data("Invalid JSON in UPDATE value");
      v = Value::json(std::move(doc));
      break;
    }
    case data::ValueKind::Timestamp: { ZARN_ASSIGN_OR_RETURN(int64_t x, c.next<int64_t>()); v = Value::timestamp(x); break; }
    case data::ValueKind::Date: { ZARN_ASSIGN_OR_RETURN(int32_t x, c.next<int32_t>()); v = Value::date(x); break; }
    case data::ValueKind::Array: {
      if (depth >= kMaxArrayNesting) return invalid_data("UPDATE value nested too deeply");
      ZARN_ASSIGN_OR_RETURN(uint32_t count, c.next<uint32_t>());
      // `in` still starts at the array's tag, so the elements begin after 1 tag byte and 4 count
      // bytes. The count was just read, so those 5 bytes exist.
      std::string_view rest = in.substr(1 + 4);
      Value::List items;
      items.reserve(std::min<size_t>(count, rest.size()));  // every element takes at least its tag byte
      for (uint32_t i = 0; i < count; ++i) {
        // Each call moves `rest` past one element. For an array of two nulls (7 bytes in all)
        // `rest` starts at offset 5, then stands at 6 and at 7, which is where `in` ends up.
        ZARN_ASSIGN_OR_RETURN(Value e, read_update_value(rest, depth + 1));
        items.push_back(std::move(e));
      }
      in = rest;
      return Value::array(std::move(items));
    }
  }
  // Drops the tag and whatever the cursor consumed. With an Int32 at the front of 8 bytes the
  // cursor has 3 left, so 8 - 3 = 5 bytes go.
  in.remove_prefix(in.size() - c.left());
  return v;
}

// ---- payloads ----

Status put_payload(const WalRecord& record, std::string& out) {
  // Appends the payload alone, without frame. A failure can leave part of it in `out`, which is
  // why `encode_wal_record` passes a string of its own.
  return std::visit(
      [&](const auto& r) -> Status {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, WalInsert>) {
          put(out, r.row_id);
          // The transaction id is present only when nonzero, and the payload has no flag for it:
          // the reader learns it from the record kind. This test must therefore agree with
          // `wal_record_kind`. A delete takes 8 bytes without a transaction and 16 with one.
          if (r.txn_id != 0) put(out, r.txn_id);
          return put_cells(out, r.values);
        } else if constexpr (std::is_same_v<R, WalDelete>) {
          put(out, r.row_id);
          if (r.txn_id != 0) put(out, r.txn_id);
        } else if constexpr (std::is_same_v<R, WalMarker>) {
          put(out, r.value);
        } else if constexpr (std::is_same_v<R, WalBatchInsert>) {
          // `wal_frame_batch_ids` reads these two fields at offsets 0 and 8, so they must stay
          // first and in this order.
          put(out, r.first_row_id);
          put(out, static_cast<uint32_t>(r.rows.size()));
          for (const WalRow& row : r.rows) ZARN_TRY(put_cells(out, row));
        } else if constexpr (std::is_same_v<R, WalUpdate>) {
          put(out, r.row_id);
          // Written even when zero, unlike for inserts and deletes, since updates have a single
          // kind and the reader expects the field every time.
          put(out, r.txn_id);
          put(out, static_cast<uint32_t>(r.values.size()));
          for (const auto& [name, value] : r.values) {
            ZARN_TRY(put_name(out, name));
            // Kept as an offset, not a pointer, because appending the value may reallocate the
            // string.
            size_t len_at = out.size();
            put(out, uint32_t{0});  // value_len, filled in below
            ZARN_TRY(encode_update_value(value, out));
            // The 4 bytes of the length field itself are not counted. With the field at offset 30
            // and an Int32 value, `out` ends at 39 and the length is 39 - 30 - 4 = 5.
            uint64_t len = out.size() - len_at - 4;
            if (len > UINT32_MAX) return invalid_input("WAL update value too large: {} bytes", len);
            std::string fixed;
            put(fixed, static_cast<uint32_t>(len));
            // Exactly 4 bytes replace 4, so the value behind them does not move.
            out.replace(len_at, 4, fixed);
          }
        } else {
          put(out, r.txn_id);  // Begin, Commit, Abort
        }
        return ok_status();
      },
      record);
}

Result<WalRecord> read_update(Cursor& c) {
  WalUpdate r;
  ZARN_ASSIGN_OR_RETURN(r.row_id, c.next<uint64_t>());
  ZARN_ASSIGN_OR_RETURN(r.txn_id, c.next<uint64_t>());
  ZARN_ASSIGN_OR_RETURN(uint32_t count, c.next<uint32_t>());
  for (uint32_t i = 0; i < count; ++i) {
    ZARN_ASSIGN_OR_RETURN(uint16_t name_len, c.next<uint16_t>());
    ZARN_ASSIGN_OR_RETURN(std::string name, c.text(name_len));
    ZARN_ASSIGN_OR_RETURN(uint32_t value_len, c.next<uint32_t>());
    ZARN_ASSIGN_OR_RETURN(std::string_view bytes, c.take(value_len));
    ZARN_ASSIGN_OR_RETURN(data::Value value, decode_update_value(bytes));
    // The value must fill its stated length exactly. Decoding moved `bytes` past the value, so
    // anything left means that length and content disagree.
    if (!bytes.empty()) return invalid_data("UPDATE value has trailing bytes");
    r.values.insert_or_assign(std::move(name), std::move(value));
  }
  return WalRecord(std::move(r));
}

Result<WalRecord> read_payload(WalRecordKind kind, std::string_view payload) {
  Cursor c(payload, "Truncated WAL record");
  switch (kind) {
    case WalRecordKind::Insert:
    case WalRecordKind::TxnInsert: {
      WalInsert r;
      ZARN_ASSIGN_OR_RETURN(r.row_id, c.next<uint64_t>());
      if (kind == WalRecordKind::TxnInsert) {
        ZARN_ASSIGN_OR_RETURN(r.txn_id, c.next<uint64_t>());
      }
      ZARN_ASSIGN_OR_RETURN(r.values, read_cells(c));
      return WalRecord(std::move(r));
    }
    case WalRecordKind::Delete:
    case WalRecordKind::TxnDelete: {
      WalDelete r;
      ZARN_ASSIGN_OR_RETURN(r.row_id, c.next<uint64_t>());
      if (kind == WalRecordKind::TxnDelete) {
        ZARN_ASSIGN_OR_RETURN(r.txn_id, c.next<uint64_t>());
      }
      return WalRecord(r);
    }
    case WalRecordKind::Marker: {
      ZARN_ASSIGN_OR_RETURN(uint64_t v, c.next<uint64_t>());
      return WalRecord(WalMarker{v});
    }
    case WalRecordKind::BatchInsert: {
      WalBatchInsert r;
      ZARN_ASSIGN_OR_RETURN(r.first_row_id, c.next<uint64_t>());
      ZARN_ASSIGN_OR_RETURN(uint32_t count, c.next<uint32_t>());
      // Every row takes at least its 4-byte cell count.
      r.rows.reserve(std::min<size_t>(count, c.left() / 4));
      for (uint32_t i = 0; i < count; ++i) {
        ZARN_ASSIGN_OR_RETURN(WalRow row, read_cells(c));
        r.rows.push_back(std::move(row));
      }
      return WalRecord(std::move(r));
    }
    case WalRecordKind::Begin:
    case WalRecordKind::Commit:
    case WalRecordKind::Abort: {
      ZARN_ASSIGN_OR_RETURN(uint64_t txn, c.next<uint64_t>());
      if (kind == WalRecordKind::Begin) return WalRecord(WalBegin{txn});
      if (kind == WalRecordKind::Commit) return WalRecord(WalCommit{txn});
      return WalRecord(WalAbort{txn});
    }
    case WalRecordKind::Update: {
      // A second cursor over the same payload, so that short reads are reported as a truncated
      // UPDATE; nothing has been read through `c` yet.
      Cursor u(payload, "Truncated UPDATE record");
      return read_update(u);
    }
    default: return invalid_data("Invalid record type");
  }
}

}  // namespace

Status encode_update_value(const data::Value& value, std::string& out) {
  size_t start = out.size();
  Status st = put_update_value(value, out, 0);
  // Cuts `out` back to its length on entry, so a refused value, such as an array nested too
  // deeply, leaves no tag or partial elements behind.
  if (!st.ok()) out.resize(start);
  return st;
}

// On success `in` starts just past the value, so a caller can go on to the next one or test for
// leftovers, as `read_update` does.
Result<data::Value> decode_update_value(std::string_view& in) { return read_update_value(in, 0); }

// The kind byte of a record. Inserts and deletes have two kinds each, chosen by whether the
// transaction id is nonzero; the other record types map to one.
WalRecordKind wal_record_kind(const WalRecord& record) {
  return std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, WalInsert>) return r.txn_id ? WalRecordKind::TxnInsert : WalRecordKind::Insert;
        if constexpr (std::is_same_v<R, WalDelete>) return r.txn_id ? WalRecordKind::TxnDelete : WalRecordKind::Delete;
        if constexpr (std::is_same_v<R, WalMarker>) return WalRecordKind::Marker;
        if constexpr (std::is_same_v<R, WalBatchInsert>) return WalRecordKind::BatchInsert;
        if constexpr (std::is_same_v<R, WalBegin>) return WalRecordKind::Begin;
        if constexpr (std::is_same_v<R, WalCommit>) return WalRecordKind::Commit;
        if constexpr (std::is_same_v<R, WalAbort>) return WalRecordKind::Abort;
        if constexpr (std::is_same_v<R, WalUpdate>) return WalRecordKind::Update;
      },
      record);
}

// Appends one whole frame to `out`, which may already hold others. `with_crc` must match the
// version the log is read with (2 and up carry a checksum): otherwise the reader would take the
// checksum for the start of the next frame, or the reverse.
Status encode_wal_record(const WalRecord& record, uint64_t timestamp, bool with_crc, std::string& out) {
  std::string payload;
  // The payload is built apart because its length precedes it in the frame, and so that a record
  // that cannot be encoded leaves `out` untouched.
  ZARN_TRY(put_payload(record, payload));
  if (payload.size() > UINT32_MAX) return invalid_input("WAL record too large: {} bytes", payload.size());
  size_t start = out.size();
  put(out, static_cast<uint8_t>(wal_record_kind(record)));
  put(out, timestamp);
  put(out, static_cast<uint32_t>(payload.size()));
  out += payload;
  // Covers this frame only, from its kind byte to the end of the payload, not earlier frames in
  // `out`. A delete without a transaction gives 13 + 8 + 4 = 25 bytes.
  if (with_crc) put(out, crc32_of(std::string_view(out).substr(start)));
  return ok_status();
}

// `pos` must not lie past the end of `bytes`, as the subtraction is unsigned; `scan_wal_frames`
// clamps its start for this. An error means no whole frame starts at `pos`, and the scan ends
// there.
Result<WalFrame> wal_frame_at(std::string_view bytes, size_t pos, uint32_t version) {
  size_t left = bytes.size() - pos;
  if (left < kFrameSize) return invalid_data("WAL record truncated");
  const char* p = bytes.data() + pos;
  uint8_t kind = static_cast<uint8_t>(p[0]);
  uint32_t payload_len = get_le<uint32_t>(p + 9);
  // The header size is taken from the bytes left rather than added to the length read from the
  // log, so a huge length cannot wrap: with 20 bytes left, a length above 7 is refused.
  if (payload_len > left - kFrameSize) return invalid_data("WAL record truncated");
  size_t body = kFrameSize + payload_len;
  size_t next = pos + body;
  // The checksum is tested before the payload is parsed, so damage is
  // reported as such rather than as whatever the damaged bytes look like.
  if (version >= 2) {
    if (left - body < kCrcSize) return invalid_data("WAL record truncated (missing CRC)");
    // The header is summed too, so a changed kind, timestamp or length shows up here and not only
    // a damaged payload.
    if (get_le<uint32_t>(p + body) != crc32_of(bytes.substr(pos, body))) {
      return invalid_data("WAL record CRC mismatch");
    }
    next += kCrcSize;
  }
  // Keeps the cast below within the ten kinds `read_payload` handles. In a version 1 log, which
  // has no checksum, this and the length tests are the only checks on a frame.
  if (kind < 1 || kind > 10) return invalid_data("Invalid record type");
  // The payload is a view, so the frame lasts no longer than `bytes`. For a version 2 frame at
  // offset 24 with an 8-byte payload, `next` is 24 + 13 + 8 + 4 = 49.
  return WalFrame{static_cast<WalRecordKind>(kind), bytes.substr(pos + kFrameSize, payload_len), next};
}

Result<WalRecord> decode_wal_frame(const WalFrame& frame) { return read_payload(frame.kind, frame.payload); }

// The first row id and row count of a batch insert, read without decoding its rows. The 12 bytes
// needed are the u64 id and the u32 count; other kinds and shorter payloads give nullopt. The
// count is the stated one, not checked against the rows that follow.
std::optional<std::pair<uint64_t, uint64_t>> wal_frame_batch_ids(const WalFrame& frame) {
  if (frame.kind != WalRecordKind::BatchInsert || frame.payload.size() < 12) return std::nullopt;
  return std::pair{get_le<uint64_t>(frame.payload.data()), uint64_t{get_le<uint32_t>(frame.payload.data() + 8)}};
}

// Tests and parses in one call, answering the record with the offset where the next frame starts.
// It can fail on a whole frame whose payload does not parse, and then gives no offset to go on
// from.
Result<std::pair<WalRecord, size_t>> decode_wal_record_at(std::string_view bytes, size_t pos, uint32_t version) {
  ZARN_ASSIGN_OR_RETURN(WalFrame frame, wal_frame_at(bytes, pos, version));
  ZARN_ASSIGN_OR_RETURN(WalRecord record, decode_wal_frame(frame));
  return std::make_pair(std::move(record), frame.next);
}

}  // namespace zarn::storage

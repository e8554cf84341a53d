/*
 * Reads one cell at a time from the body of a row group. find_row_in_group turns an id into a row
 * position, row_deleted_in_group tests that row's deletion bit, and read_chunk_cell takes a
 * position into a column chunk, where the encoding byte and storage code select the reader. Byte
 * access goes through BodySource, which checks ranges against the body size. Outcomes stay
 * distinct: an error for a layout that does not fit, a default Value() for a position or
 * dictionary code without a value, and none when the encoding has no reader for the column type.
 */
#include "storage/file/read/cell_reads.h"

#include <algorithm>

#include "compute/vector_quantization.h"
#include "storage/file/read/arrow_io.h"
#include "storage/file/blob/blob.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/value_conversion.h"

namespace zarn::storage {

using data::Value;

// The end is computed with an overflow check, so a huge `at` cannot wrap round and pass the size
// test. read_inside may therefore assume that its range lies within the body.
Status BodySource::read(uint64_t at, std::span<uint8_t> dst) const {
  uint64_t end;
  if (!add_fits(at, dst.size(), end) || end > size()) return invalid_data("RG chunk extends past row group");
  return read_inside(at, dst);
}

Result<std::vector<uint8_t>> BodySource::bytes(uint64_t at, uint64_t n) const {
  uint64_t end;
  // Checked before the vector is allocated, so a damaged length yields an error and not a huge
  // allocation.
  if (!add_fits(at, n, end) || end > size()) return invalid_data("RG chunk extends past row group");
  std::vector<uint8_t> out(n);
  ZARN_TRY(read_inside(at, out));
  return out;
}

// Does no range check of its own; callers must come through read or bytes.
Status MemoryBody::read_inside(uint64_t at, std::span<uint8_t> dst) const {
  copy_bytes(dst.data(), bytes_.data() + at, dst.size());
  return ok_status();
}

// Tries the position the id would have if ids ran without gaps, then falls back to a binary
// search, which needs the ids in ascending order. With ids 100, 101, 105 and first_id 100, id 101
// is found at guess 1, while id 105 guesses 5, past the 3 rows, and is searched for and found at
// position 2.
Result<std::optional<uint64_t>> find_row_in_group(const BodySource& body, const GroupLayout& g, uint64_t id) {
  const uint64_t guess = id >= g.first_id ? id - g.first_id : 0;
  // Implicit ids are consecutive from first_id, so the guess is the answer and no id is read.
  if (g.implicit_ids) {
    if (id < g.first_id || guess >= g.rows) return std::optional<uint64_t>();
    return std::optional<uint64_t>(guess);
  }
  if (guess < g.rows && 8 * guess + 8 <= body.size()) {
    ZARN_ASSIGN_OR_RETURN(uint64_t at_guess, body.load<uint64_t>(8 * guess));
    if (at_guess == id) return std::optional<uint64_t>(guess);
  }
  // The whole id section must fit, so that every probe below stays inside the body; a shorter body
  // gives none, not an error.
  if (g.id_bytes() > body.size()) return std::optional<uint64_t>();
  // Probed in place: a search reads about log2(rows) ids, not the section.
  uint64_t lo = 0, hi = g.rows;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    ZARN_ASSIGN_OR_RETURN(const uint64_t v, body.load<uint64_t>(8 * mid));
    if (v == id) return std::optional<uint64_t>(mid);
    if (v < id) lo = mid + 1;
    else hi = mid;
  }
  return std::optional<uint64_t>();
}

// The deletion bitmap follows the id section, lowest bit first: row 10 is bit 2 of byte 1. None
// means the body ends before that byte, which differs from a stored "not deleted".
Result<std::optional<bool>> row_deleted_in_group(const BodySource& body, const GroupLayout& g, uint64_t p) {
  const uint64_t at = g.id_bytes() + p / 8;
  if (at >= body.size()) return std::optional<bool>();
  ZARN_ASSIGN_OR_RETURN(uint8_t byte, body.load<uint8_t>(at));
  return std::optional<bool>(((byte >> (p % 8)) & 1) != 0);
}

namespace {


// [u64 n][u32 offsets x (n + 1)][u64 data length][data]: row p's bytes, or
// none when p is past the rows or its offsets leave the data.
Result<std::optional<std::vector<uint8_t>>> plain_bytes_cell(const BodySource& b, uint64_t at, uint64_t p) {
  ZARN_ASSIGN_OR_RETURN(uint64_t n, b.load<uint64_t>(at));
  if (p >= n) return std::optional<std::vector<uint8_t>>();
  // Each row needs a 4-byte offset, so a larger n cannot fit. The bound also keeps 4 * n and 4 * p
  // from overflowing in the positions below.
  if (n > b.size() / 4) return invalid_data("RG chunk extends past row group");
  ZARN_ASSIGN_OR_RETURN(uint32_t start, b.load<uint32_t>(at + 8 + 4 * p));
  ZARN_ASSIGN_OR_RETURN(uint32_t end, b.load<uint32_t>(at + 12 + 4 * p));
  const uint64_t data_len_at = at + 12 + 4 * n;
  ZARN_ASSIGN_OR_RETURN(uint64_t data_len, b.load<uint64_t>(data_len_at));
  // b.bytes checks only against the whole body; this test keeps the cell within its own chunk's
  // data.
  if (end < start || end > data_len) return std::optional<std::vector<uint8_t>>();
  ZARN_ASSIGN_OR_RETURN(auto bytes, b.bytes(data_len_at + 8 + start, end - start));
  return std::optional<std::vector<uint8_t>>(std::move(bytes));
}

// The plain dictionary layout: [u64 n][u64 m][n u32 codes][m u32 offsets][u64 L][L bytes].
Result<Value> plain_dict_cell(const BodySource& b, uint64_t at, uint64_t p) {
  ZARN_ASSIGN_OR_RETURN(uint64_t n, b.load<uint64_t>(at));
  ZARN_ASSIGN_OR_RETURN(uint64_t m, b.load<uint64_t>(at + 8));
  if (p >= n) return Value();
  if (n > b.size() / 4 || m > b.size() / 4) return invalid_data("RG chunk extends past row group");
  ZARN_ASSIGN_OR_RETURN(uint32_t code, b.load<uint32_t>(at + 16 + 4 * p));
  // Code 0 has no string, and code c spans offsets c - 1 to c. With m = 3, codes 1 and 2 are valid
  // and code 3 would lack an end offset.
  if (code == 0 || code >= m) return Value();
  const uint64_t offsets_at = at + 16 + 4 * n;
  ZARN_ASSIGN_OR_RETURN(uint32_t start, b.load<uint32_t>(offsets_at + 4 * (uint64_t{code} - 1)));
  ZARN_ASSIGN_OR_RETURN(uint32_t end, b.load<uint32_t>(offsets_at + 4 * uint64_t{code}));
  ZARN_ASSIGN_OR_RETURN(uint64_t data_len, b.load<uint64_t>(offsets_at + 4 * m));
  if (end < start || end > data_len) return Value();
  ZARN_ASSIGN_OR_RETURN(auto bytes, b.bytes(offsets_at + 4 * m + 8 + start, end - start));
  return cell_bytes_to_string_value(bytes);
}

// Run lists: [u64 rows][u64 runs] then runs of (value, u32 length); the run
// whose running length sum first exceeds p holds row p.
template <class V>
Result<std::optional<V>> run_value(const BodySource& b, uint64_t at, uint64_t p) {
  // Runs are packed without padding: 12 bytes for an int64 value, 5 for a uint8_t.
  constexpr uint64_t kRun = sizeof(V) + 4;
  ZARN_ASSIGN_OR_RETURN(uint64_t rows, b.load<uint64_t>(at));
  ZARN_ASSIGN_OR_RETURN(uint64_t runs, b.load<uint64_t>(at + 8));
  if (p >= rows) return std::optional<V>();
  if (runs > b.size() / kRun) return invalid_data("RG chunk extends past row group");
  // The whole list is loaded because a row's run is known only by summing the lengths before it.
  ZARN_ASSIGN_OR_RETURN(auto list, b.bytes(at + 16, runs * kRun));
  uint64_t covered = 0;
  for (uint64_t r = 0; r < runs; ++r) {
    covered += load_le<uint32_t>(list.data() + r * kRun + sizeof(V));
    // With run lengths 3, 2, 4 and p = 4, the sums are 3 and then 5, so the second run holds the
    // row. If the lengths add up to p or less, the result is none.
    if (covered > p) return std::optional<V>(load_le<V>(list.data() + r * kRun));
  }
  return std::optional<V>();
}

// [u64 count][u8 width][i64 base][packed]: base + the width-bit field at bit p * width.
Result<Value> bitpack_cell(const BodySource& b, uint64_t at, uint64_t p) {
  ZARN_ASSIGN_OR_RETURN(uint64_t count, b.load<uint64_t>(at));
  ZARN_ASSIGN_OR_RETURN(uint8_t width, b.load<uint8_t>(at + 8));
  ZARN_ASSIGN_OR_RETURN(int64_t base, b.load<int64_t>(at + 9));
  if (p >= count) return Value();
  // Width 0 means every row equals the base. Returning here also keeps the division below from
  // dividing by zero.
  if (width == 0) return Value::int64(base);
  if (width > 64) return invalid_data("RG bit-packed width {} out of range", width);
  // Bounds p so that p * width cannot overflow.
  if (p > b.size() * 8 / width) return invalid_data("RG chunk extends past row group");
  // For width 5 and p = 3 the field starts at bit 15: byte 1, shift 7, spanning 2 bytes.
  const uint64_t first_bit = p * width;
  const uint64_t first_byte = first_bit / 8;
  const uint64_t span = (first_bit % 8 + width + 7) / 8;  // at most 9 bytes
  ZARN_ASSIGN_OR_RETURN(auto bytes, b.bytes(at + kBitPackHeader + first_byte, span));
  // A 63-bit field starting at bit 7 of its byte touches 9 bytes, more than a 64-bit window could
  // hold.
  unsigned __int128 window = 0;
  for (uint64_t i = 0; i < span; ++i) window |= static_cast<unsigned __int128>(bytes[i]) << (8 * i);
  uint64_t field = static_cast<uint64_t>(window >> (first_bit % 8));
  // Width 64 needs no mask, and shifting a 64-bit one by 64 would be undefined.
  if (width < 64) field &= (uint64_t{1} << width) - 1;
  // Added as unsigned so that overflow wraps instead of being undefined; a base of -10 and a field
  // of 3 still give -7.
  return Value::int64(static_cast<int64_t>(static_cast<uint64_t>(base) + field));
}

// Layout: [u64 count], then one bit per row for booleans or 8 bytes per row for floats and
// integers.
Result<Value> plain_fixed_cell(const BodySource& b, uint64_t at, StorageTypeCode code, uint64_t p) {
  ZARN_ASSIGN_OR_RETURN(uint64_t count, b.load<uint64_t>(at));
  if (p >= count) return Value();
  if (code == type_code::kBool) {
    ZARN_ASSIGN_OR_RETURN(uint8_t byte, b.load<uint8_t>(at + 8 + p / 8));
    return Value::boolean(((byte >> (p % 8)) & 1) != 0);
  }
  if (p > b.size() / 8) return invalid_data("RG chunk extends past row group");
  if (is_float_code(code)) {
    ZARN_ASSIGN_OR_RETURN(double v, b.load<double>(at + 8 + 8 * p));
    return Value::float64(v);
  }
  ZARN_ASSIGN_OR_RETURN(int64_t v, b.load<int64_t>(at + 8 + 8 * p));
  return Value::int64(v);
}

// Vectors: [u64 n][u32 dim][n payloads of the code's row width].
Result<Value> vector_cell(const BodySource& b, uint64_t at, StorageTypeCode code, uint64_t p) {
  ZARN_ASSIGN_OR_RETURN(uint64_t n, b.load<uint64_t>(at));
  ZARN_ASSIGN_OR_RETURN(uint32_t dim, b.load<uint32_t>(at + 8));
  if (p >= n || dim == 0) return Value();
  ZARN_ASSIGN_OR_RETURN(uint64_t width, vector_row_byte_width(vector_codec_of_type(code), dim));
  // Testing width first avoids a division by zero; bounding n keeps p * width from overflowing.
  if (width == 0 || n > b.size() / width) return invalid_data("RG chunk extends past row group");
  ZARN_ASSIGN_OR_RETURN(auto payload, b.bytes(at + 12 + p * width, width));
  return vector_payload_value(code, payload, dim);
}

}  // namespace

// Float32 payloads are kept as their raw bytes after a length check (dim 3 needs 12 bytes); other
// codecs are decoded into dim floats first. Either way the result is a fixed list.
Result<Value> vector_payload_value(StorageTypeCode code, Bytes payload, uint32_t dim) {
  if (dim == 0) return Value();
  const uint8_t codec = vector_codec_of_type(code);
  if (codec == kNoCodec) return invalid_data("storage code {} holds no vectors", code);
  if (codec == static_cast<uint8_t>(VectorCodec::Float32)) {
    if (payload.size() != uint64_t{dim} * 4) {
      return invalid_data("vector row has {} bytes, expected {}", payload.size(), uint64_t{dim} * 4);
    }
    return Value::fixed_list(Value::Bytes(payload.begin(), payload.end()));
  }
  std::vector<float> values(dim);
  ZARN_TRY(compute::decode_vector_payload(static_cast<VectorCodec>(codec), payload, dim, values));
  return Value::fixed_list_of(values);
}

// Layout: [u64 rows][u32 count][u8 width][rows codes][count doubles]. Codes start at 0 here, so
// code 0 is a real entry, unlike in the string dictionaries.
Result<Value> read_float_dict_cell(const BodySource& b, uint64_t at, uint64_t p) {
  ZARN_ASSIGN_OR_RETURN(uint64_t rows, b.load<uint64_t>(at));
  ZARN_ASSIGN_OR_RETURN(uint32_t count, b.load<uint32_t>(at + 8));
  ZARN_ASSIGN_OR_RETURN(uint8_t width, b.load<uint8_t>(at + 12));
  if (p >= rows || (width != 1 && width != 2)) return Value();
  // Bounds rows so that rows * width cannot overflow when the dictionary is located.
  if (rows > b.size()) return invalid_data("RG chunk extends past row group");
  const uint64_t codes_at = at + 13;
  uint32_t code;
  if (width == 1) {
    ZARN_ASSIGN_OR_RETURN(code, b.load<uint8_t>(codes_at + p));
  } else {
    ZARN_ASSIGN_OR_RETURN(code, b.load<uint16_t>(codes_at + 2 * p));
  }
  if (code >= count) return Value();
  // With 100 rows, width 2 and code 3, the value lies 200 + 24 bytes after codes_at.
  ZARN_ASSIGN_OR_RETURN(double v, b.load<double>(codes_at + rows * width + 8 * uint64_t{code}));
  return Value::float64(v);
}

// Layout: [u64 rows][u64 dict_size][u8 width][rows codes][dict_size u32 offsets][u64
// length][bytes]. Codes follow the same rule as in plain_dict_cell, but take 1, 2 or 4 bytes each.
Result<Value> read_string_dict_cell(const BodySource& b, uint64_t at, uint64_t p) {
  ZARN_ASSIGN_OR_RETURN(uint64_t rows, b.load<uint64_t>(at));
  ZARN_ASSIGN_OR_RETURN(uint64_t dict_size, b.load<uint64_t>(at + 8));
  ZARN_ASSIGN_OR_RETURN(uint8_t width, b.load<uint8_t>(at + 16));
  if (p >= rows) return Value();
  // A bad width is an error here, while read_float_dict_cell answers it with a default Value().
  if (width != 1 && width != 2 && width != 4) return invalid_data("StringDict: invalid compact index width");
  if (rows > b.size() || dict_size > b.size()) return invalid_data("RG chunk extends past row group");
  const uint64_t codes_at = at + 17;
  uint32_t code;
  switch (width) {
    case 1: { ZARN_ASSIGN_OR_RETURN(code, b.load<uint8_t>(codes_at + p)); break; }
    case 2: { ZARN_ASSIGN_OR_RETURN(code, b.load<uint16_t>(codes_at + 2 * p)); break; }
    default: { ZARN_ASSIGN_OR_RETURN(code, b.load<uint32_t>(codes_at + 4 * p)); break; }
  }
  if (code == 0 || code >= dict_size) return Value();
  const uint64_t offsets_at = codes_at + rows * width;
  ZARN_ASSIGN_OR_RETURN(uint32_t start, b.load<uint32_t>(offsets_at + 4 * (uint64_t{code} - 1)));
  ZARN_ASSIGN_OR_RETURN(uint32_t end, b.load<uint32_t>(offsets_at + 4 * uint64_t{code}));
  ZARN_ASSIGN_OR_RETURN(uint64_t data_len, b.load<uint64_t>(offsets_at + 4 * dict_size));
  if (end < start || end > data_len) return Value();
  ZARN_ASSIGN_OR_RETURN(auto bytes, b.bytes(offsets_at + 4 * dict_size + 8 + start, end - start));
  return cell_bytes_to_string_value(bytes);
}

namespace {

// An outer none says that this encoding and storage code have no reader here; a contained Value()
// says that the reader ran and found no value. Callers must keep the two apart.
Result<std::optional<Value>> stored_chunk_cell(const BodySource& b, uint64_t at, bool encoded, StorageTypeCode code,
                                            uint64_t p, const std::string& table_path) {
  using Out = std::optional<Value>;
  // A chunk without an encoding byte is read as plain, with `at` already at its first field.
  uint8_t encoding = static_cast<uint8_t>(ChunkEncoding::Plain);
  if (encoded) {
    ZARN_ASSIGN_OR_RETURN(encoding, b.load<uint8_t>(at));
    ++at;
  }
  switch (static_cast<ChunkEncoding>(encoding)) {
    case ChunkEncoding::Plain:
      if (code == type_code::kBool || is_int64_code(code) || is_float_code(code)) {
        ZARN_ASSIGN_OR_RETURN(Value v, plain_fixed_cell(b, at, code, p));
        return Out(std::move(v));
      }
      if (code == type_code::kString || code == type_code::kBinary || code == type_code::kBlob) {
        ZARN_ASSIGN_OR_RETURN(auto bytes, plain_bytes_cell(b, at, p));
        if (!bytes) return Out(Value());
        if (code == type_code::kString) return Out(cell_bytes_to_string_value(*bytes));
        if (code == type_code::kBinary) return Out(Value::binary(std::move(*bytes)));
        // The stored bytes of a blob cell are not its value: blob_read produces the payload from
        // them and the table path.
        ZARN_ASSIGN_OR_RETURN(auto payload, blob_read(table_path, *bytes));
        return Out(Value::blob(std::move(payload)));
      }
      if (code == type_code::kStringDict) {
        ZARN_ASSIGN_OR_RETURN(Value v, plain_dict_cell(b, at, p));
        return Out(std::move(v));
      }
      if (vector_codec_of_type(code) != kNoCodec) {
        ZARN_ASSIGN_OR_RETURN(Value v, vector_cell(b, at, code, p));
        return Out(std::move(v));
      }
      return Out();
    case ChunkEncoding::RleInt64: {
      if (!is_int64_code(code)) return Out();
      ZARN_ASSIGN_OR_RETURN(auto v, run_value<int64_t>(b, at, p));
      return Out(v ? Value::int64(*v) : Value());
    }
    case ChunkEncoding::BitPackInt64: {
      if (!is_int64_code(code)) return Out();
      ZARN_ASSIGN_OR_RETURN(Value v, bitpack_cell(b, at, p));
      return Out(std::move(v));
    }
    case ChunkEncoding::RleBool: {
      if (code != type_code::kBool) return Out();
      ZARN_ASSIGN_OR_RETURN(auto v, run_value<uint8_t>(b, at, p));
      return Out(v ? Value::boolean(*v != 0) : Value());
    }
    case ChunkEncoding::StringDict: {
      if (code != type_code::kStringDict) return Out();
      ZARN_ASSIGN_OR_RETURN(Value v, read_string_dict_cell(b, at, p));
      return Out(std::move(v));
    }
    case ChunkEncoding::FloatDict: {
      if (!is_float_code(code)) return Out();
      ZARN_ASSIGN_OR_RETURN(Value v, read_float_dict_cell(b, at, p));
      return Out(std::move(v));
    }
  }
  // Reached when the encoding byte matches none of the cases.
  return Out();
}

}  // namespace

// No null bitmap is consulted here, so a null cell yields whatever its slot holds. The final
// conversion by storage code applies to whichever reader produced the cell, so a new encoding
// needs no conversion of its own.
Result<std::optional<Value>> read_chunk_cell(const BodySource& b, uint64_t at, bool encoded, StorageTypeCode code,
                                            uint64_t p, const std::string& table_path) {
  ZARN_ASSIGN_OR_RETURN(std::optional<Value> cell, stored_chunk_cell(b, at, encoded, code, p, table_path));
  if (cell) *cell = stored_cell_value(std::move(*cell), code);
  return cell;
}

}  // namespace zarn::storage

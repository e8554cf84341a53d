/*
 * Copies a run of rows out of one uncompressed column block in a memory-mapped file into an owned
 * ColumnData. The entry point picks a branch by storage code, and each branch works out byte
 * positions with checked arithmetic and fetches them through Block, which tests them against the
 * end of the map. The first failing step returns its error, so no partly filled column comes back.
 * Values are copied before the return, so the result does not depend on the mapping staying in
 * place.
 */
#include "storage/file/mmap_scan/block_reads.h"

#include <algorithm>

#include "storage/file/format/byte_io.h"
#include "storage/file/format/row_group.h"

namespace zarn::storage {

namespace {

Error offset_overflow() { return invalid_data("column block offset overflow"); }

// Checked views of the mapped file: every range is tested against the map
// before anything is copied or allocated, so stored counts never size a
// buffer beyond the bytes that are there.
class Block {
 public:
  // `base` is the block's own offset in the file, so callers of at() and load() give positions
  // counted from the start of the block.
  Block(Bytes map, uint64_t base) : map_(map), base_(base) {}

  // Bytes [base + offset, + length).
  Result<Bytes> at(uint64_t offset, uint64_t length) const {
    uint64_t start = 0;
    if (!add_fits(base_, offset, start)) return offset_overflow();
    // Testing start first keeps the subtraction from wrapping. With a 100-byte map and start 96, a
    // length of 4 passes and 8 fails; an empty range exactly at the end also passes.
    if (start > map_.size() || length > map_.size() - start)
      return unexpected_eof("Read past EOF: offset={}, len={}, file_size={}", start, length, map_.size());
    return map_.subspan(start, length);
  }
  template <class T>
  Result<T> load(uint64_t offset) const {
    ZARN_ASSIGN_OR_RETURN(Bytes b, at(offset, sizeof(T)));
    return load_le<T>(b.data());
  }

 private:
  Bytes map_;
  uint64_t base_;
};

// a * b + c, or the overflow error.
Result<uint64_t> span_of(uint64_t a, uint64_t b, uint64_t c = 0) {
  uint64_t out = 0;
  // `out` holds the product first and then the sum; the || stops before the addition if the
  // product did not fit.
  if (!mul_fits(a, b, out) || !add_fits(out, c, out)) return offset_overflow();
  return out;
}

ColumnData eight_byte_column(StorageTypeCode code) {
  return is_float_code(code) ? ColumnData(ColumnData::Float64{})
                                                                    : ColumnData(ColumnData::Int64{});
}

// The column must come from eight_byte_column: whatever is not Float64 is dereferenced as Int64
// without a test.
void push_eight_bytes(ColumnData& column, const uint8_t* p) {
  if (auto* f = column.get_if<ColumnData::Float64>()) f->values.push_back(load_le<double>(p));
  else column.get_if<ColumnData::Int64>()->values.push_back(load_le<int64_t>(p));
}

// The layout of a String, Binary or Blob block.
struct ByteBlock {
  uint64_t count = 0;
  uint64_t data_start = 0;  // 4n + 20
};
Result<ByteBlock> byte_block(const Block& b) {
  ByteBlock out;
  ZARN_ASSIGN_OR_RETURN(out.count, b.load<uint64_t>(0));
  // 8 bytes of count, 4(n + 1) of offsets and 8 of data length come before the data. For n = 3
  // that is 8 + 16 + 8 = 32, the same as 4 * 3 + 20.
  ZARN_ASSIGN_OR_RETURN(out.data_start, span_of(out.count, 4, 20));
  return out;
}

// Zero rows still carry one offset, 0, because n rows are described by n + 1 offsets.
ColumnData empty_byte_rows(StorageTypeCode code) {
  return code == type_code::kString ? ColumnData(ColumnData::String{{0}, {}}) : ColumnData(ColumnData::Binary{{0}, {}});
}

template <bool U>
ColumnData::ByteRows<U>& byte_rows_of(ColumnData& c) {
  return *c.get_if<ColumnData::ByteRows<U>>();
}

// A dictionary block's codes at `rows` (0 past the count) and its whole dictionary.
Result<ColumnData> dictionary_rows(const Block& b, std::span<const uint64_t> rows) {
  ZARN_ASSIGN_OR_RETURN(uint64_t n, b.load<uint64_t>(0));
  ZARN_ASSIGN_OR_RETURN(uint64_t k, b.load<uint64_t>(8));
  ZARN_ASSIGN_OR_RETURN(uint64_t offsets_at, span_of(n, 4, 16));
  // k counts the stored offsets themselves, so there is no extra one here, unlike the n + 1 of a
  // String block.
  ZARN_ASSIGN_OR_RETURN(uint64_t offset_bytes, span_of(k, 4));
  ZARN_ASSIGN_OR_RETURN(Bytes offsets, b.at(offsets_at, offset_bytes));
  // Multiplying by 1 turns span_of into a checked addition. With n = 5 and k = 3 the offsets start
  // at 36, the data length at 48 and the data at 56.
  ZARN_ASSIGN_OR_RETURN(uint64_t length_at, span_of(1, offsets_at, offset_bytes));
  ZARN_ASSIGN_OR_RETURN(uint64_t data_length, b.load<uint64_t>(length_at));
  // The addition cannot wrap, since the 8-byte load at length_at has already succeeded.
  ZARN_ASSIGN_OR_RETURN(Bytes data, b.at(length_at + 8, data_length));
  ColumnData::StringDict out;
  out.dict_offsets = widen_offsets(offsets.data(), k);
  out.dict_data.assign(data.begin(), data.end());
  out.indices.reserve(rows.size());
  for (uint64_t p : rows) {
    if (p >= n) {
      out.indices.push_back(0);
      continue;
    }
    // p is below n and 16 + 4n was found to fit above, so this position cannot overflow.
    ZARN_ASSIGN_OR_RETURN(uint32_t code, b.load<uint32_t>(16 + 4 * p));
    out.indices.push_back(code);
  }
  return ColumnData(std::move(out));
}

// The dimension of a vector block and the bytes of one row.
struct VectorBlock {
  uint32_t dim = 0;
  uint64_t width = 0;
};
Result<VectorBlock> vector_block(const Block& b, StorageTypeCode code) {
  VectorBlock v;
  // The dimension follows the 8-byte row count, which puts the first row at byte 12.
  ZARN_ASSIGN_OR_RETURN(v.dim, b.load<uint32_t>(8));
  const uint8_t codec = vector_codec_of_type(code);
  ZARN_ASSIGN_OR_RETURN(v.width, vector_row_byte_width(codec, v.dim));
  return v;
}

// The last return takes every remaining code as quantized, so callers must test is_vector_code
// first.
ColumnData vector_column(StorageTypeCode code, uint32_t dim, std::vector<uint8_t> bytes) {
  if (code == type_code::kFloat32Vector) return ColumnData::FixedList{std::move(bytes), dim};
  if (code == type_code::kFloat16Vector) return ColumnData::Float16List{std::move(bytes), dim};
  return ColumnData::QuantizedList{std::move(bytes), dim, static_cast<VectorCodec>(vector_codec_of_type(code))};
}

bool is_vector_code(StorageTypeCode code) {
  return code == type_code::kFloat32Vector || code == type_code::kFloat16Vector || is_quantized_code(code);
}

Result<Bytes> map_of(MmapSlot& slot, int fd) { return mapped_bytes(slot, fd); }

}  // namespace

Error quantized_range_overflow_error() { return invalid_data("quantized vector range length overflow"); }
Error vector_block_overflow_error() { return invalid_data("vector block length overflow"); }

Result<ColumnData> read_variable_column_range(MmapSlot& slot, int fd, uint64_t block_offset, StorageTypeCode code,
                                              uint64_t first, uint64_t count) {
  // Answered before the file is mapped, so block_offset plays no part for this code.
  if (code == type_code::kUntyped) return ColumnData::new_zeroed(type_code::kInt64, count);
  ZARN_ASSIGN_OR_RETURN(Bytes map, map_of(slot, fd));
  const Block b(map, block_offset);
  if (is_eight_byte_code(code)) {
    // The stored row count is skipped, not consulted: row 10 starts at 8 + 80 = 88, and only the
    // end of the map limits the range.
    ZARN_ASSIGN_OR_RETURN(uint64_t start, span_of(first, 8, 8));
    ZARN_ASSIGN_OR_RETURN(uint64_t length, span_of(count, 8));
    ZARN_ASSIGN_OR_RETURN(Bytes values, b.at(start, length));
    ColumnData out = eight_byte_column(code);
    for (uint64_t r = 0; r < count; ++r) push_eight_bytes(out, values.data() + 8 * r);
    return out;
  }
  if (code == type_code::kBool) {
    ColumnData::Bool out;
    // Must come before count - 1 below, which would wrap for zero.
    if (count == 0) return ColumnData(out);
    uint64_t last = 0;
    if (!add_fits(first, count - 1, last)) return offset_overflow();
    // Fetches the bytes that hold bits first to last. For first = 5 and count = 6, last is 10, so
    // two bytes are read.
    ZARN_ASSIGN_OR_RETURN(Bytes bits, b.at(8 + first / 8, last / 8 - first / 8 + 1));
    // Zeroed up front because the loop only sets bits. With first = 5, row 3 is read from bit 0 of
    // the second byte and lands in bit 3 of the first output byte.
    out.data.assign(bitmap_bytes(count), 0);
    out.len = count;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t bit = first % 8 + i;
      if ((bits[bit / 8] >> (bit % 8)) & 1) out.data[i / 8] |= uint8_t(1u << (i % 8));
    }
    return ColumnData(std::move(out));
  }
  if (code == type_code::kString || code == type_code::kBinary || code == type_code::kBlob) {
    ZARN_ASSIGN_OR_RETURN(ByteBlock layout, byte_block(b));
    // Also keeps the subtraction below from wrapping.
    if (first >= layout.count) return empty_byte_rows(code);
    const uint64_t m = std::min(layout.count - first, count);
    ZARN_ASSIGN_OR_RETURN(uint64_t offsets_at, span_of(first, 4, 8));
    // m rows need m + 1 offsets, the last one giving the end of the final row. When m is 0 the
    // single offset serves as both base and end, and the result is empty.
    ZARN_ASSIGN_OR_RETURN(uint64_t offset_bytes, span_of(m, 4, 4));
    ZARN_ASSIGN_OR_RETURN(Bytes offsets, b.at(offsets_at, offset_bytes));
    const uint64_t base = load_le<uint32_t>(offsets.data());
    const uint64_t end = load_le<uint32_t>(offsets.data() + 4 * m);
    // Without this test end - base would wrap to a huge length.
    if (end < base) return invalid_data("Corrupt Zarn file: column offsets out of order");
    ZARN_ASSIGN_OR_RETURN(Bytes data, b.at(layout.data_start + base, end - base));
    ColumnData out = empty_byte_rows(code);
    std::visit(
        [&](auto& rows) {
          using K = std::decay_t<decltype(rows)>;
          if constexpr (std::is_same_v<K, ColumnData::String> || std::is_same_v<K, ColumnData::Binary>) {
            rows.offsets = widen_offsets(offsets.data(), m + 1);
            rows.data.assign(data.begin(), data.end());
          }
        },
        out.variant());
    auto& offs = code == type_code::kString ? byte_rows_of<true>(out).offsets : byte_rows_of<false>(out).offsets;
    for (uint64_t i = 0; i <= m; ++i) {
      if (offs[i] < base || offs[i] > end || (i > 0 && offs[i] < offs[i - 1]))
        return invalid_data("Corrupt Zarn file: column offsets out of order");
      // The copied data begins at base, so offsets must count from there: 10, 14, 20 become 0, 4,
      // 10.
      offs[i] -= base;
    }
    return out;
  }
  if (code == type_code::kStringDict) {
    ZARN_ASSIGN_OR_RETURN(uint64_t n, b.load<uint64_t>(0));
    if (first >= n) return ColumnData::new_empty(type_code::kStringDict);
    const uint64_t m = std::min(n - first, count);
    // The codes must be in the file before their positions are listed.
    ZARN_ASSIGN_OR_RETURN(uint64_t codes_at, span_of(first, 4, 16));
    ZARN_ASSIGN_OR_RETURN(uint64_t code_bytes, span_of(m, 4));
    ZARN_TRY(b.at(codes_at, code_bytes));
    std::vector<uint64_t> rows(m);
    for (uint64_t i = 0; i < m; ++i) rows[i] = first + i;
    // Every listed row is below n, so the zero code for rows past the count is not used here. The
    // whole dictionary is copied even for a short run, which keeps the stored codes valid as they
    // are.
    return dictionary_rows(b, rows);
  }
  if (is_vector_code(code)) {
    ZARN_ASSIGN_OR_RETURN(VectorBlock v, vector_block(b, code));
    uint64_t start = 0, length = 0;
    // Spelled out instead of using span_of so that an overflow gets the message for its vector
    // kind. With rows of 16 bytes, row 3 starts at 48 + 12 = 60.
    if (!mul_fits(first, v.width, start) || !add_fits(start, 12, start) || !mul_fits(count, v.width, length)) {
      return is_quantized_code(code) ? quantized_range_overflow_error() : vector_block_overflow_error();
    }
    ZARN_ASSIGN_OR_RETURN(Bytes rows, b.at(start, length));
    return vector_column(code, v.dim, std::vector<uint8_t>(rows.begin(), rows.end()));
  }
  return invalid_data("Not a variable type");
}

}  // namespace zarn::storage

// Rows of one plain column block at a known file offset: a run of
// consecutive rows, or the rows at chosen positions. Only the bytes the asked
// rows need are read, through the table's memory map; the caller holds the
// map lock exclusively around the call, as the map may be replaced.
//
// Block layout at offset B, by storage code (little-endian): u64 row count
// first; then for Bool the packed bits; for the i64- and f64-stored codes one
// 8-byte value per row; for String, Binary and Blob n + 1 u32 offsets, a u64
// data length and the data; for dictionary strings the u64 entry count, n
// u32 codes, the entry offsets, a u64 data length and the data; for vectors a
// u32 dimension and the rows. Code 0 has no bytes: every row is 0.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "storage/file/io/file_access.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

// Rows [first, first + count) of the block. String, Binary, Blob and
// dictionary blocks stop at their stored count (a range starting past it is
// empty); fixed-width blocks are read as asked, and bytes past the file are
// the error "Read past EOF: ...". Offsets that fall or leave the data are
// invalid data; "Not a variable type" for codes without a block layout.
Result<ColumnData> read_variable_column_range(MmapSlot& slot, int fd, uint64_t block_offset, StorageTypeCode code,
                                              uint64_t first, uint64_t count);

// One row per position, in the order given. Positions past a String,
// Binary or Blob block's count give empty values, past a dictionary block's
// count NULL, past a Bool block's bits false.
Result<ColumnData> read_variable_column_scattered(MmapSlot& slot, int fd, uint64_t block_offset,
                                                  StorageTypeCode code, std::span<const uint64_t> positions);

// The bytes of the listed rows of a float vector block (element width 4 for
// float32, 2 for float16), in list order, and the block's dimension.
struct VectorRows {
  std::vector<uint8_t> bytes;
  uint32_t dim = 0;
};
Result<VectorRows> read_vector_rows_scattered(MmapSlot& slot, int fd, uint64_t block_offset,
                                              std::span<const uint64_t> positions, uint32_t element_width);

Error quantized_range_overflow_error();      // "quantized vector range length overflow"
Error quantized_scattered_overflow_error();  // "quantized scattered length overflow"
Error vector_block_overflow_error();         // "vector block length overflow"

}  // namespace zarn::storage

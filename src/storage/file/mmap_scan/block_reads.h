// Rows of one plain column block at a known file offset: a run of
// consecutive rows. Only the bytes the asked rows need are read, through the table's memory map; the caller holds the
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

Error quantized_range_overflow_error();      // "quantized vector range length overflow"
Error vector_block_overflow_error();         // "vector block length overflow"

}  // namespace zarn::storage

// One Int64 or Float64 column of one row group as the group kernels read
// it: the 8-byte values read in place from a plain chunk, or decoded.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

struct GroupColumnValues {
  ColumnData data;
  const uint8_t* values = nullptr;  // little-endian, one per row; none: not of the wanted kind
  Bytes nulls;
  bool present = false;  // false: the group was written before the column existed
};

// Invalid data: a damaged chunk, or one shorter than the group.
Result<GroupColumnValues> decode_group_column(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                              size_t column, bool floats);

// The values of the rows `rows` (ascending, within the group) only, in
// that order: `values` holds one cell per listed row, not per group row
// (`nulls` stays the group's bitmap). Bit-packed, run-length and plain
// chunks are read at those rows without decoding the rest. Invalid data as
// decode_group_column's.
Result<GroupColumnValues> group_column_rows(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                            size_t column, bool floats, std::span<const uint32_t> rows);

// Only the column's validity bits (and whether the group has it): no
// values, whatever the column's kind.
Result<GroupColumnValues> group_column_nulls(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                             size_t column);

}  // namespace zarn::storage

// One Int64 or Float64 column of one row group as the group kernels read
// it: the 8-byte values read in place from a plain chunk, or decoded.
#pragma once

#include <cstdint>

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

// Only the column's validity bits (and whether the group has it): no
// values, whatever the column's kind.
Result<GroupColumnValues> group_column_nulls(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                             size_t column);

}  // namespace zarn::storage

// Reads of the rows whose numeric column lies between two bounds, after an
// offset and up to a limit, as projected Arrow batches: the SELECT route of
// BETWEEN and of comparisons turned into a range, with a LIMIT.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"

namespace zarn::storage {

// The matching rows [offset, offset + limit) in table order: those whose
// column lies in [lo, hi], compared exactly (an integer column with bounds
// 1.5 and 3.7 gives 2 and 3), "_id" first when wanted, then the projected
// columns. Not found "Column: {}"; not applicable for a column that is not
// numeric.
FastPath<BatchPtr> read_range_filter(TableStorage& storage, const ColumnNames& projection, std::string_view column,
                                     uint64_t limit, uint64_t offset, double lo, double hi);

}  // namespace zarn::storage

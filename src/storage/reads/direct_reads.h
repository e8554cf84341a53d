// Whole-column reads of a settled table for the SELECT road, with
// low-cardinality string columns as Arrow dictionary arrays from the
// process-wide group codes of the mapped file, so that grouping, ordering and
// comparing work on integer codes. Columns found to hold too many distinct
// strings are remembered, so they are not sampled again until the table
// changes.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"

namespace zarn::storage {

// The live rows of the named columns ("_id" first when the list names it;
// names normalised as the projected reads do) with every qualifying string
// column as a dictionary column (non-nullable, signed 32-bit keys): one
// whose current group codes hold no NULL and at most 4096 values, or whose
// first 1024 rows hold 1 to 999 distinct strings (its codes are then built).
// Other columns come as the merging reader gives them. Not applicable
// without a list, unless the table is settled (see table_is_settled), when
// no column qualifies, or when the table changed during the read.
FastPath<BatchPtr> read_columns_direct(TableStorage& storage, const ColumnNames& names);

}  // namespace zarn::storage

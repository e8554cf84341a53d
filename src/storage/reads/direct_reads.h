// Whole-column reads of a table for the SELECT and join routes. A table with
// nothing pending is read straight from the file, low-cardinality string
// columns as Arrow dictionary arrays from the process-wide group codes, so
// that grouping, joining and comparing work on integer codes. Columns found
// to hold too many distinct strings are remembered, so they are not sampled
// again until the table changes.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/table/group_code_cache.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"

namespace zarn::storage {

// The live rows of the named columns (every column, "_id" first, without a
// list; "_id" when the list names it). Names are normalised as the
// projected reads do. Whatever is pending is merged in.
Result<BatchPtr> read_columns_to_arrow(TableStorage& storage, const ColumnNames& names);

// The named columns with every qualifying string column as a dictionary
// column (non-nullable, 32-bit keys); other columns as the merging reader
// gives them. Not applicable without a list, when no column qualifies, or
// when a column reads back empty. Only for tables with nothing pending.
FastPath<BatchPtr> read_columns_direct(TableStorage& storage, const ColumnNames& names);

// The group codes of a string column, built from a merged read and kept in
// the group-code cache under the table's stamp taken before the read.
// Declined (none) when the table has anything pending or stored rows
// deleted, or the column holds more than 4096 distinct strings.
Result<std::optional<GroupCodesEntry>> cached_string_group_codes(TableStorage& storage, const std::string& column);

}  // namespace zarn::storage

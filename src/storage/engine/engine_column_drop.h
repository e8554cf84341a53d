// The storage engine's drop of one column of a table, and the index side of
// a column rename.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Removes the column from the table. A table file with a footer is rewritten
// without it, after the pending-row log and the pending soft deletes and
// cell updates are folded into the file (none of them then names the column);
// any other table (an in-memory one, an older file) drops it from its shared
// object, which is saved. Errors: not found "Column '{}' not found"; invalid
// input "Cannot drop source vector column '{}'; quantized columns depend on
// it: {}"; those of opening, folding, rewriting and saving. A failed drop
// leaves the file as it was. The secondary indexes naming the column, as
// one of their columns or their only one, are dropped with it; an index
// catalog that cannot be loaded or saved fails the drop after the column is
// gone.
//
// Takes the table's exclusive file lock and the path's in-process write lock
// itself, so the caller holds neither; a drop moves the table's change
// counter once and leaves no engine cache entry of the path.
Status engine_drop_column(const std::filesystem::path& path, std::string_view column, Durability durability);

// Renames the column in the table's shared object (the caller saves it) and
// drops the secondary indexes naming the old name, composite ones included:
// their keys would answer for a later column of that name while the renamed
// one went unindexed. Runs under the table's exclusive lock, held by the
// caller. Errors: those of the schema rename (nothing changes then) and of
// loading or saving the index catalog.
Status rename_table_column(TableStorage& table, const std::string& old_name, const std::string& new_name);

}  // namespace zarn::storage

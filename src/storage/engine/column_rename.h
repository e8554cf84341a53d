// The index side of a column rename.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Renames the column in the table's shared object (the caller saves it) and
// drops the secondary indexes naming the old name, composite ones included:
// their keys would answer for a later column of that name while the renamed
// one went unindexed. Runs under the table's exclusive lock, held by the
// caller. Errors: those of the schema rename (nothing changes then) and of
// loading or saving the index catalog.
Status rename_table_column(TableStorage& table, const std::string& old_name, const std::string& new_name);

}  // namespace zarn::storage

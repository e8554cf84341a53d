// ALTER TABLE's changes of a table's columns, each one change of the table
// (change_table's locks, counter step and owner retirement): pending rows
// and cells are folded into the file first, so that the change sees every
// row under its current column names, and the listeners of row changes hear
// of it. The registered schema of a catalog-listed table follows, so a
// table made anew from it has the same columns.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "storage/file/format/column_types.h"
#include "storage/file/on_demand_storage.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// Adds an empty column. Errors of check_column_name and the table's own
// ("Column '{}' already exists").
Status add_table_column(const std::filesystem::path& path, Durability durability, const std::string& name,
                        DataType type);

// Removes the column and the indexes on it, the file written again without it.
Status remove_table_column(const std::filesystem::path& path, Durability durability, const std::string& name);

// Renames a column (its indexes follow).
Status rename_column(const std::filesystem::path& path, Durability durability, const std::string& old_name,
                     const std::string& new_name);

// The steps both column roads (ALTER TABLE above, the row API's Table)
// share inside their change of the table: the column added with its schema
// saved and recorded in the registry; the column renamed with its schema
// saved.
Status add_column_recorded(TableStorage& table, const std::string& name, DataType type);
Status rename_column_saved(TableStorage& table, const std::string& old_name, const std::string& new_name);

}  // namespace zarn::storage

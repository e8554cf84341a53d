// Opening a table through its database's registry: a registered table whose
// file is missing is re-created empty with the registered columns, and the
// registered per-column metadata (constraints, defaults) is put back on the
// opened table.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// Opens the table at `table_path`, creating its file first when it is
// missing (with the registered columns, or none when the table has no
// registry entry). When the registered schema carries column metadata, it
// replaces the opened table's and the table is saved under the path's write
// lock. Errors of the registry, of creating, opening and saving are returned.
Result<std::shared_ptr<TableStorage>> resolve_table_schema(const std::filesystem::path& table_path,
                                                           Durability durability);

// Makes sure a table's file exists: an existing file is left alone; a
// missing file of a table the catalog registers is re-created from the
// registry; any other missing table is not found:
// "table '{}' does not exist" (the path).
Status open_catalog_table(const std::filesystem::path& table_path, Durability durability);

}  // namespace zarn::storage

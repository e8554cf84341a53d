// Which tables are there, and where, as the statements above ask: a table
// present at a path, listed by its directory's catalog, the directory and
// name a path stands for, and work done under a table's write hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarn::storage {

class TableStorage;
enum class Durability : uint8_t;
using SharedTable = std::shared_ptr<TableStorage>;

// The table's object for reads: the in-memory table, or its owner while
// current; otherwise the file opened (a missing file of a table the catalog
// lists is made anew from its registered schema), which becomes the owner.
Result<std::shared_ptr<TableStorage>> open_table_for_read(const std::filesystem::path& path);

// Makes sure the table's file exists: an existing file is left alone; the
// missing file of a table its catalog lists is made from the registered
// schema; any other missing table is not found ("table '{}' does not
// exist", the path).
Status ensure_table_file(const std::filesystem::path& path, Durability durability);

// A file (of any kind) at the path, or a registered in-memory table.
bool table_present(const std::filesystem::path& path);

// Whether the catalog of the table's directory lists it (the catalog's
// error when it cannot be read).
Result<bool> table_listed(const std::filesystem::path& path);

// The names the catalog of the directory lists, in its order; none when the
// directory has no catalog file (a read never creates one).
Result<std::vector<std::string>> listed_table_names(const std::filesystem::path& dir);

// The other tables of the database `path` belongs to: for an in-memory path
// the tables registered in its directory, else those its directory's catalog
// lists that are present (none without a catalog file).
Result<std::vector<std::filesystem::path>> sibling_tables(const std::filesystem::path& path);

// Whether the catalog of the table's directory lists its name, read from
// the catalog itself (a table file it does not list is a leftover).
Result<bool> catalog_names_table(const std::filesystem::path& path);

// The database directory and table name of a table path: its parent ("."
// when none) and its stem ("default" when none).
std::pair<std::filesystem::path, std::string> table_place(const std::filesystem::path& path);

// Runs `work` holding the table's exclusive file lock as a write of this
// process would, for work outside storage that must not interleave with the
// table's writes.
Status with_table_write_hold(const std::filesystem::path& path, const std::function<Status()>& work);

}  // namespace zarn::storage

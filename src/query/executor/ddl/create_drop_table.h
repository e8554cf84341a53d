// CREATE TABLE and DROP TABLE. A file table is registered in its database's
// table catalog and schema registry (its file appears at the first write);
// a table of an in-memory database is created at once in the engine's
// registry. The caller resolves the name to a checked path and holds the
// table's write lock.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"
#include "storage/api/schema.h"

namespace zarn::query {

// The schema of the column definitions: storage types, NOT NULL, PRIMARY
// KEY, UNIQUE, AUTOINCREMENT, the first DEFAULT and CHECK and FOREIGN KEY of
// each column. Already exists "Column '{}' already exists"; invalid input
// for a CHECK that does not parse as a condition.
Result<storage::TableSchema> schema_of_column_defs(const std::vector<sql::ColumnDef>& columns);

// Already exists "Table '{}' already exists" (the name as written) unless
// `if_not_exists`. A table file that the catalog does not list is a leftover
// of an earlier crash: it is replaced, never adopted.
Result<ExecutionResult> execute_create_table(const std::filesystem::path& table_path, const std::string& table_name,
                                             const std::vector<sql::ColumnDef>& columns, bool if_not_exists);

// Before a table is created at a path its catalog does not list: whatever a
// dropped or lost table left there goes (its file and side files, indexes,
// plan knowledge and this process's caches of it), so that none of its rows
// or learnings come back under the new table. The caller holds the catalog.
void clear_table_leftovers(const std::filesystem::path& table_path);

// Unregisters the table and removes its files. Not found "Table '{}' does not
// exist" unless `if_exists`.
Result<ExecutionResult> execute_drop_table(const std::filesystem::path& table_path, const std::string& table_name,
                                           bool if_exists);

}  // namespace zarn::query

// CREATE INDEX, DROP INDEX and REINDEX over the table's secondary indexes.
// The index manager is the one every write and lookup of the resolved table
// file uses (keyed by the file's directory and stem, never by the name as
// written). Each runs under the table's write lock, taken by the caller, and
// holds the manager's mutex until the index catalog is saved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"

namespace zarn::query {

// Creates the index and fills it from every live row of the table. Answers
// RowsAffected(rows indexed), or 0 when IF NOT EXISTS met an existing index.
// Invalid input "CREATE INDEX requires at least one column", "Unknown index
// type: {}. Use HASH or BTREE", "Index '{}' already exists on table '{}'";
// not found "Table '{}' does not exist", "Column '{}' not found in table
// '{}'". A unique index over rows that share a key is refused with the
// duplicate-key error and left uncreated.
Result<ExecutionResult> execute_create_index(const std::filesystem::path& table_path, const std::string& table_name,
                                             const std::string& index_name, const std::vector<std::string>& columns,
                                             bool unique, const std::optional<std::string>& index_type,
                                             bool if_not_exists);

// Drops the index. Not found "Index '{}' not found" unless IF EXISTS.
Result<ExecutionResult> execute_drop_index(const std::filesystem::path& table_path, const std::string& table_name,
                                           const std::string& index_name, bool if_exists);

// Rebuilds every index of the table from its rows; RowsAffected(indexes).
Result<ExecutionResult> execute_reindex(const std::filesystem::path& table_path, const std::string& table_name);

}  // namespace zarn::query

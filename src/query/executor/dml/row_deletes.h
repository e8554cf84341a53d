// Rows removed by a condition: the ids of the live rows a WHERE selects,
// found by the same roads as a SELECT, and their soft deletes through the
// storage layer. The caller holds the table's write locks across both, so
// that no row changes between the choice and the delete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}
namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// The live rows ("_id" first, then every column; pending cell updates shown)
// for which `where` is true, every live row without a condition: through the
// storage layer's filtered reads when they answer the WHERE exactly, else
// by the evaluator over the whole table.
Result<std::shared_ptr<arrow::RecordBatch>> rows_matching(storage::TableStorage& table,
                                                          const std::optional<sql::SqlExpr>& where,
                                                          const std::string& table_name,
                                                          const std::filesystem::path& table_path);

// The ids of the live rows (in memory, in the pending-row log, in the file,
// pending cell updates shown) for which `where` is true; every live row
// without a condition. `table_name` is the name the condition may qualify
// columns with; `table_path` resolves the tables of its subqueries.
Result<std::vector<uint64_t>> ids_matching(storage::TableStorage& table, const std::optional<sql::SqlExpr>& where,
                                           const std::string& table_name, const std::filesystem::path& table_path);

// Soft-deletes the ids: rows held only in memory in the table object's
// deleted-row bitmap, stored and logged rows as pending deletes, then writes
// what the table object needs written (nothing for an in-memory table).
// Answers how many rows were deleted.
Result<uint64_t> soft_delete_ids(storage::TableStorage& table, const std::vector<uint64_t>& ids);

}  // namespace zarn::query

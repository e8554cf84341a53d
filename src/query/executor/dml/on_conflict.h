// INSERT INTO t [(columns)] VALUES ... ON CONFLICT (keys) DO NOTHING | DO
// UPDATE SET c = expr, ... (EXCLUDED.c names the proposed row's value). Row
// by row, a proposed row whose key columns equal those of a live row, the
// rows this statement inserted or changed before it included, is skipped or
// updates that row; any other row is inserted. Every row takes the INSERT or
// UPDATE road with its checks. The caller resolves the name to a checked
// path and holds the table's write lock.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// RowsAffected: rows inserted plus rows updated. Invalid input "ON CONFLICT
// column '{}' does not exist"; the errors of INSERT and UPDATE unchanged (the
// rows handled before the failing one stay written).
Result<ExecutionResult> execute_insert_on_conflict(const std::filesystem::path& table_path,
                                                   const std::string& table_name,
                                                   const sql::SqlStatement::InsertOnConflict& stmt);

}  // namespace zarn::query

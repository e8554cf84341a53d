// Runs one SELECT body without joins: picks its source (no FROM, a subquery,
// a table) and finishes it on the generic path. The place where the fast
// routes plug in ahead of the generic path; each must answer exactly as the
// generic path does.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// `table_path` is the FROM table's file, already resolved by the caller
// (the default table path without a table source).
Result<ExecutionResult> execute_select(sql::SelectStatement stmt, const std::filesystem::path& table_path,
                                       const std::filesystem::path& base_dir,
                                       const std::filesystem::path& default_table_path);

}  // namespace zarn::query

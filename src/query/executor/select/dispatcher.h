// Runs one SELECT body without joins: picks its source (no FROM, a subquery,
// a file, a table) and finishes it on the generic path. Over a plain table
// it checks the WHERE's literals, then walks the route table
// (routes/route_table.h), whose routes each answer exactly as the generic
// path does; rows no route answered are read and finished there.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// `table_path` is the FROM table's file, already resolved by the caller
// (the default table path without a table source).
Result<ExecutionResult> execute_select(sql::SelectStatement stmt, const std::filesystem::path& table_path,
                                       const std::filesystem::path& base_dir,
                                       const std::filesystem::path& default_table_path);

}  // namespace zarn::query

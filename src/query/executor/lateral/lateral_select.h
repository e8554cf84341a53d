// A SELECT whose only join clauses are LATERAL VIEWs: the FROM source's
// rows, expanded by each lateral view in written order, then the rest of
// the statement (WHERE, grouping, windows, ORDER BY, LIMIT, the select
// list) over the expanded rows, so that every clause may name the new
// columns.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// True when the statement has join clauses and every one is a lateral view.
bool joins_are_lateral_views(const sql::SelectStatement& stmt);

Result<ExecutionResult> execute_lateral_select(sql::SelectStatement stmt, const std::filesystem::path& base_dir,
                                               const std::filesystem::path& default_table_path);

}  // namespace zarn::query

// A statement inside a statement (a subquery, a CTE's body, a branch of a
// set operation, the statement EXPLAIN runs, the query that fills a table)
// runs on the whole statement road. That road hands each kind of statement
// to its operation, so it sits above all of them: it hands itself to this
// rank when the engine loads, and the operations below it reach it here.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

using StatementRoad = Result<ExecutionResult> (*)(sql::SqlStatement stmt, const std::filesystem::path& base_dir,
                                                  const std::filesystem::path& default_table_path);

// Called once by the statement dispatch, while the engine loads.
void install_statement_road(StatementRoad road);

// Runs one parsed statement on the road the dispatch installed
// (dispatch/dispatch.h).
Result<ExecutionResult> execute_statement(sql::SqlStatement stmt, const std::filesystem::path& base_dir,
                                          const std::filesystem::path& default_table_path);

}  // namespace zarn::query

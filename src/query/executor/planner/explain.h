// EXPLAIN and EXPLAIN ANALYZE: the plan of a statement as one text, and with
// ANALYZE the statement run with the route trace armed, its time, route and
// rows, and (for a SELECT over a table) plan feedback recorded for later
// plans. The answer is one row of one UTF-8 column "plan", its lines joined
// by "\n".
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::planner {

// EXPLAIN alone never fails (a table that cannot be opened shortens the
// output). With `analyze`, the statement's error is the answer when it fails.
Result<ExecutionResult> execute_explain(const sql::SqlStatement& inner, bool analyze,
                                        const std::filesystem::path& base_dir,
                                        const std::filesystem::path& default_table_path);

}  // namespace zarn::query::planner

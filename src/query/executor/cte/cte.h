// WITH and WITH RECURSIVE: one definition (name, column aliases, body)
// scoping the statement `main`; several definitions arrive nested.
//
// A definition `main` never names is not run. Named once, without aliases,
// a SELECT or set-operation body is inlined as a subquery; otherwise its
// rows are materialized in memory under a private table name unique to
// this execution, which `main` reads instead of the name. A recursive body
// "anchor UNION [ALL] step" runs the step on the previous iteration's new
// rows until it yields none; under UNION rows already produced are removed
// each iteration, so cyclic data ends. Every entry this creates is removed
// when the statement ends, however it ends.
//
// Errors: the body's, the anchor's, a step's and main's errors end the
// statement (no partial rows); "CTE body must return a result set: {}" and
// "Recursive CTE anchor must return a result set: {}" (invalid data); a
// recursion still producing rows after 1000 iterations (anchor aside) fails with
// "Recursive CTE '{}' did not finish within 1000 iterations" (invalid input).
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

inline constexpr int kRecursiveCteIterationCap = 1000;

Result<ExecutionResult> execute_cte(const sql::SqlStatement::Cte& cte, const std::filesystem::path& base_dir,
                                    const std::filesystem::path& default_table_path);

}  // namespace zarn::query

// What a SELECT asks for, read from its syntax tree: aggregate and window
// items, the columns it reads. Used by the route dispatcher and the generic
// path to decide which stages a statement needs.
#pragma once

#include "query/sql_parser/ast.h"

namespace zarn::query {

// COUNT, SUM, AVG, MIN, MAX, COLLECT_SET, COLLECT_LIST, COUNT_DISTINCT,
// PERCENTILE_APPROX in any case.
bool is_aggregate_function_name(std::string_view name);

// True when the expression holds an aggregate call or a window anywhere
// outside its subqueries.
bool expr_contains_aggregate_or_window(const sql::SqlExpr& expr);

// An Aggregate item, or an Expression holding an aggregate call.
bool has_aggregate_item(const sql::SelectStatement& stmt);
// A WindowFunction item, or an Expression holding a window.
bool has_window_item(const sql::SelectStatement& stmt);

// True when the statement needs a stage this executor does not run yet
// (aggregation, GROUP BY, HAVING, windows, DISTINCT): such statements fail
// with the unsupported error rather than being answered by plain projection.
bool needs_unbuilt_stage(const sql::SelectStatement& stmt);

}  // namespace zarn::query

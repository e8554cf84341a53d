// Aggregation, GROUP BY, HAVING and SELECT DISTINCT over the rows that
// passed WHERE; ORDER BY and LIMIT/OFFSET finish the grouped result.
//
// Groups are formed by key values (NULL a key of its own) and numbered by
// first appearance, so without ORDER BY the groups come out in the order of
// their first rows. Output columns follow the select list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/aggregate_calls.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/select/expressions.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// True when the statement aggregates, groups, has HAVING or is DISTINCT.
bool statement_aggregates(const sql::SelectStatement& stmt);

// The table columns an aggregating statement reads ("_id" among them, so
// that the rows are there even when only COUNT(*) needs them); none: every
// column.
std::optional<std::vector<std::string>> aggregation_columns(const sql::SelectStatement& stmt);

// `route` General makes every grouping take the general path (tests compare
// the routes). Errors: "Group column '{}' not found" (invalid input), the
// aggregate errors, expression errors unchanged.
Result<ExecutionResult> run_aggregation(std::shared_ptr<arrow::RecordBatch> rows, const sql::SelectStatement& stmt,
                                        const StoragePath& table_path, GroupRoute route = GroupRoute::Auto);

// Where an ORDER BY item finds its key once the select list is projected.
struct OrderSource {
  std::optional<std::string> hidden;      // an aggregate's hidden column
  std::optional<sql::SqlExpr> rewritten;  // an expression over aggregates
};

// What an aggregating statement computes per group: its aggregate calls,
// each a hidden column of the groups, and the select items, HAVING and
// ORDER BY rewritten to read those columns.
struct AggregationPlan {
  AggregateCalls calls;
  std::vector<sql::SelectColumn> items;
  std::optional<sql::SqlExpr> having;
  std::vector<OrderSource> order_sources;  // one per ORDER BY item
};
Result<AggregationPlan> plan_aggregation(const sql::SelectStatement& stmt);

// The answer from one row per group (in output order) that holds the key
// columns and the plan's hidden columns: HAVING, the select list, DISTINCT,
// ORDER BY and LIMIT/OFFSET. Every way of forming groups ends here, so that
// they answer alike.
Result<ExecutionResult> finish_aggregation(std::shared_ptr<arrow::RecordBatch> groups_batch,
                                           const AggregationPlan& plan, const sql::SelectStatement& stmt,
                                           const StoragePath& table_path, GroupRoute route,
                                           AggregationBudget& budget);

// Columns of a table the rows were formed from, found by position: the
// rows' int32 column `position` holds each row's position in `columns`.
struct PositionedColumns {
  std::string position;
  std::shared_ptr<arrow::RecordBatch> columns;
};

// run_aggregation's answer over `rows` widened by the columns of `tables`
// at each row's positions, for a statement whose GROUP BY keys are plain
// columns: those at `free_keys` (positions in the GROUP BY) columns of
// `rows`, every other one a column of those tables or of `rows` that the
// positions fix (the caller vouches for that). The rows are grouped by
// their positions and free keys, and the tables' columns taken for the
// groups alone; groups of positions that hold equal keys merged into one, as
// the general road groups by value. Not applicable when a column name is
// held twice.
FastPath<ExecutionResult> run_aggregation_by_positions(std::shared_ptr<arrow::RecordBatch> rows,
                                                       const sql::SelectStatement& stmt,
                                                       const StoragePath& table_path,
                                                       const std::vector<PositionedColumns>& tables,
                                                       const std::vector<size_t>& free_keys);

}  // namespace zarn::query

// Aggregate calls of one statement that a shared pass answers together:
// several SUM(CASE WHEN col = 'text' THEN 1 ELSE 0 END) (or SUM(IF(col =
// 'text', 1, 0))) over one text column count their groups' matching rows in
// one pass over the column; several PERCENTILE_APPROX of one argument
// evaluate it once and sort each group's values once.
//
// Contract: each column equals what the call computed alone gives (type,
// NULLs, values); calls that share nothing are left to the caller.
#pragma once

#include <memory>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/aggregate_calls.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/select/expressions.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

// An aggregate call's argument over the rows: a column as the batch holds
// it, any other expression evaluated. Errors: "Column: {}" (not found).
Result<std::shared_ptr<arrow::Array>> argument_values(const sql::SqlExpr& arg,
                                                      const std::shared_ptr<arrow::RecordBatch>& rows,
                                                      const StoragePath& table_path);

// One entry per call: its column when the shared pass answered it, else
// null.
Result<std::vector<std::shared_ptr<arrow::Array>>> batched_aggregate_columns(
    const std::vector<AggregateCall>& calls, const std::shared_ptr<arrow::RecordBatch>& rows, const Groups& groups,
    const StoragePath& table_path, AggregationBudget& budget);

}  // namespace zarn::query

// Window functions of a SELECT list (calls with an OVER clause) over the
// rows that reached it, and the query's output built from them.
//
// Functions: ROW_NUMBER, RANK, DENSE_RANK, NTILE, PERCENT_RANK, CUME_DIST,
// LAG, LEAD, FIRST_VALUE, LAST_VALUE, NTH_VALUE, SUM, AVG, COUNT, MIN, MAX,
// RUNNING_SUM (any case). The aggregates and FIRST_VALUE, LAST_VALUE and
// NTH_VALUE read each row's frame (window_values.h, frames.h): ROWS or
// RANGE, bounds UNBOUNDED, n PRECEDING or FOLLOWING and CURRENT ROW.
// RUNNING_SUM is a running total in window order (peers get different
// totals) and takes only the cumulative frame. Value functions read columns
// of any kind plain MIN and MAX order (window_values.h).
//
// Errors (invalid input, before any value is computed): "Unsupported
// window function: {}", the frame messages naming the function (a frame no
// row can have, a RANGE offset without one numeric ORDER BY column,
// RUNNING_SUM with another frame), "No window function found". A select
// item the window query cannot produce (an aggregate: grouped queries go
// through grouped_windows first) is refused, never dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// True when the select list holds a window function item.
bool has_window_items(const sql::SelectStatement& stmt);

// The table columns a window query reads ("_id" among them, so that the
// rows are there when no column is named); none: every column.
std::optional<std::vector<std::string>> window_query_columns(const sql::SelectStatement& stmt);

// The whole output of the window query over `batch` (WHERE already
// applied): the select list, the pushed ROW_NUMBER bound, DISTINCT, ORDER
// BY, LIMIT and OFFSET.
Result<std::shared_ptr<arrow::RecordBatch>> compute_window_functions(
    const std::shared_ptr<arrow::RecordBatch>& batch, const sql::SelectStatement& stmt,
    const std::optional<std::filesystem::path>& table_path = std::nullopt);

}  // namespace zarn::query

// A select-list expression over a large batch evaluated in pieces side by
// side on the data-parallel pool, the pieces' columns joined in row order.
//
// Contract: the column equals the whole-batch evaluation's. Only expressions
// whose value at a row depends on that row alone are cut (columns, literals,
// operators, CASE, casts and the pure functions; no subquery, no clock, no
// random numbers, no session variable); pieces that disagree on the type,
// give dictionary columns or fail hand the expression back to the caller,
// which evaluates it whole (and so reports the error the whole batch gives).
// The session switch zarn_projection_routes = 'off' turns this road off.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/result.h"
#include "query/executor/select/expressions.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

// Rows from which the pieces are worth their joining.
inline constexpr int64_t kParallelProjectionRows = 100'000;

// The row ranges [first, end) a batch of `rows` rows is cut into for the
// pool, in row order; none when it is too small or the pool has one thread.
std::vector<std::pair<int64_t, int64_t>> row_pieces(int64_t rows);

// The expression's column, or not applicable (see above).
FastPath<std::shared_ptr<arrow::Array>> evaluate_in_pieces(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                           const sql::SqlExpr& expr, const StoragePath& table_path);

}  // namespace zarn::query

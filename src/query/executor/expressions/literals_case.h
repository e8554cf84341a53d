// Literals broadcast to full-length arrays, the searched CASE, and indexing
// of array values held as NUL-separated text.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <arrow/api.h>

#include "common/result.h"
#include "data/value.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// Every row holds `value`. Integers become Int64 (a UInt64 keeps its bit
// pattern), floats Float64, NULL an all-null Int64 array, JSON its compact
// text; an Array value is unsupported.
Result<ArrayPtr> broadcast_literal(const data::Value& value, int64_t rows);

// The value of a literal, or of a minus written before an Int64 or Float64
// literal (the smallest Int64 excepted); none for any other expression.
std::optional<data::Value> literal_value(const sql::SqlExpr& e);

// The result kind is Utf8 when any branch is text, else Float64 when any is
// floating, else Int64; branches of another kind pass their rows on.
Result<ArrayPtr> evaluate_case(const arrow::RecordBatch& batch,
                               const std::vector<std::pair<sql::SqlExpr, sql::SqlExpr>>& when_then,
                               const sql::SqlExpr* else_expr);

// Element `index` (from 0) of each row's array text; out of range is NULL.
Result<ArrayPtr> evaluate_array_index(const arrow::RecordBatch& batch, const sql::SqlExpr& array,
                                      const sql::SqlExpr& index);

// The row's number from an Int64 (converted) or Float64 array.
std::optional<double> numeric_value_at(const arrow::Array& array, int64_t row);

}  // namespace zarn::query

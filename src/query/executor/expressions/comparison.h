// Comparisons (=, !=, <, <=, >, >=) of two expressions over a batch. A column
// against a literal takes typed paths (integers, floats, texts, dictionary
// keys) with the literal converted once; everything else evaluates both
// sides and runs Arrow's comparison kernel. NULL compares to NULL.
#pragma once

#include <arrow/api.h>

#include "common/result.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

Result<BoolArrayPtr> evaluate_comparison(const arrow::RecordBatch& batch, const sql::SqlExpr& left,
                                         sql::BinaryOperator op, const sql::SqlExpr& right);

// Two evaluated arrays: dictionaries decoded, numbers brought to a common
// kind (Int64, or Float64 when either side is floating; unsigned against
// signed integers compared exactly), then the kernel.
Result<BoolArrayPtr> compare_arrays(const ArrayPtr& left, sql::BinaryOperator op, const ArrayPtr& right);
// `col op operand` for a column already evaluated: an unsigned column
// against a literal (a negative number included) and any column against a
// text literal (a date, a timestamp, a number written as text) take the
// literal's typed path, as evaluate_comparison does; anything else
// compare_arrays.
Result<BoolArrayPtr> compare_column_with(const arrow::RecordBatch& batch, const ArrayPtr& col, sql::BinaryOperator op,
                                         const sql::SqlExpr& operand);

}  // namespace zarn::query

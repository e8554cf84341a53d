// The arithmetic operators + - * / % over whole arrays. Only Int64 and Float64
// take part; an Int64 meeting a Float64 is widened. Integer overflow and
// integer division or remainder by zero are errors, never wrapped values;
// the integer remainder takes the dividend's sign. Float64 follows IEEE 754
// (1.0 / 0 is +inf, % is fmod, so 1.0 % 0 is NaN).
#pragma once

#include <arrow/api.h>

#include "common/result.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

Result<ArrayPtr> evaluate_arithmetic(const arrow::RecordBatch& batch, const sql::SqlExpr& left,
                                     sql::BinaryOperator op, const sql::SqlExpr& right);

// Two evaluated arrays of equal length.
Result<ArrayPtr> arithmetic_on_arrays(const ArrayPtr& left, const ArrayPtr& right, sql::BinaryOperator op);

// Int64 widened to Float64 (nulls kept); Float64 as is; else invalid data.
Result<ArrayPtr> to_float64_array(const ArrayPtr& array);

}  // namespace zarn::query

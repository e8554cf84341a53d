// Arithmetic between number literals, done on the decimal values as written.
// A literal such as 0.06 is an exact decimal in SQL, so 0.06 - 0.01 is 0.05
// exactly; in binary floating point it would be 0.049999999999999996 and a
// BETWEEN bound built from it would drop rows equal to 0.05.
#pragma once

#include <optional>

#include "query/sql_parser/ast.h"

namespace zarn::query {

// The value of `left op right` for + - * when both operands are built of
// Int64 and Float64 literals (with + - *, unary minus and parentheses) and
// one is a Float64: computed exactly in decimal, then rounded once to the
// nearest Float64. None for anything else, for integers alone (their own
// arithmetic is exact) and when the exact value does not fit 38 digits.
std::optional<double> exact_literal_value(const sql::SqlExpr& left, sql::BinaryOperator op,
                                          const sql::SqlExpr& right);

}  // namespace zarn::query

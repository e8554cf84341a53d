// Numeric functions: ABS, SQRT, CEIL/FLOOR, ROUND, TRUNCATE, SIGN, the
// logarithms, EXP and trigonometry, POWER, MOD, PI, E and RAND. Integer
// edge cases (ABS and MOD of the smallest Int64) never trap.
#pragma once

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

Result<ArrayPtr> fn_abs(const FunctionCall& call);
Result<ArrayPtr> fn_sqrt(const FunctionCall& call);
Result<ArrayPtr> fn_ceil_floor(const FunctionCall& call);
Result<ArrayPtr> fn_round_truncate(const FunctionCall& call);
Result<ArrayPtr> fn_sign(const FunctionCall& call);
Result<ArrayPtr> fn_unary_math(const FunctionCall& call);  // LN, LOG10, LOG2, EXP, SIN ... ATAN, LOG(x)
Result<ArrayPtr> fn_log(const FunctionCall& call);
Result<ArrayPtr> fn_power(const FunctionCall& call);
Result<ArrayPtr> fn_mod(const FunctionCall& call);
Result<ArrayPtr> fn_constant(const FunctionCall& call);  // PI, E
Result<ArrayPtr> fn_rand(const FunctionCall& call);

}  // namespace zarn::query

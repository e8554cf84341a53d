// SQL scalar functions: the name is resolved once per call (case-insensitive,
// aliases share one implementation), the argument count is checked before
// any argument is evaluated, and each family evaluates its arguments through
// the expression evaluator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <arrow/api.h>

#include "common/result.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// Whether a scalar function's value at a row depends on more than that row's
// arguments (the clock, random numbers, session variables); `upper_name` in
// upper case.
bool reads_beyond_its_row(std::string_view upper_name);

// Unknown names fail with unsupported "Unsupported function: {}".
Result<ArrayPtr> evaluate_function(const arrow::RecordBatch& batch, const std::string& name,
                                   const std::vector<sql::SqlExpr>& args);

}  // namespace zarn::query

// Array values as NUL-separated texts and map values as plain texts: ARRAY,
// SIZE, SLICE, SORT_ARRAY and STR_TO_MAP.
#pragma once

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

Result<ArrayPtr> fn_array(const FunctionCall& call);
Result<ArrayPtr> fn_size(const FunctionCall& call);
Result<ArrayPtr> fn_slice(const FunctionCall& call);
Result<ArrayPtr> fn_sort_array(const FunctionCall& call);
Result<ArrayPtr> fn_str_to_map(const FunctionCall& call);

// The elements of an array text (a text without NUL is one element).
std::vector<std::string_view> array_elements(std::string_view text);

}  // namespace zarn::query

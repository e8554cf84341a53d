// Conditional and null functions: IF, NVL (IFNULL, ISNULL), NVL2, NULLIF,
// COALESCE, DECODE, GREATEST, LEAST and GROUP_CONCAT (LISTAGG). The argument
// count was checked by the library.
#pragma once

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

Result<ArrayPtr> fn_if(const FunctionCall& call);
Result<ArrayPtr> fn_nvl(const FunctionCall& call);
Result<ArrayPtr> fn_nvl2(const FunctionCall& call);
Result<ArrayPtr> fn_nullif(const FunctionCall& call);
// `expr IS NULL` / `expr IS NOT NULL` (by the called name): never NULL.
Result<ArrayPtr> fn_is_null(const FunctionCall& call);
Result<ArrayPtr> fn_coalesce(const FunctionCall& call);
Result<ArrayPtr> fn_decode(const FunctionCall& call);
Result<ArrayPtr> fn_greatest_least(const FunctionCall& call);
Result<ArrayPtr> fn_group_concat(const FunctionCall& call);

}  // namespace zarn::query

// Text functions that cut, search, pad, replace, join and split: SUBSTR
// (SUBSTRING, MID), LEFT, RIGHT, INSTR, LOCATE, LPAD, RPAD, REPLACE, CONCAT,
// CONCAT_WS and SPLIT. Positions count characters except in LOCATE (bytes).
#pragma once

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

Result<ArrayPtr> fn_substr(const FunctionCall& call);
Result<ArrayPtr> fn_left_right(const FunctionCall& call);
Result<ArrayPtr> fn_instr(const FunctionCall& call);
Result<ArrayPtr> fn_locate(const FunctionCall& call);
Result<ArrayPtr> fn_pad(const FunctionCall& call);
Result<ArrayPtr> fn_replace(const FunctionCall& call);
Result<ArrayPtr> fn_concat(const FunctionCall& call);
Result<ArrayPtr> fn_concat_ws(const FunctionCall& call);
Result<ArrayPtr> fn_split(const FunctionCall& call);

}  // namespace zarn::query

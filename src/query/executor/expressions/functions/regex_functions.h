// REGEXP_LIKE, REGEXP_REPLACE and REGEXP_EXTRACT through the engine's RE2
// wrapper (linear time). A pattern that does not compile is no error: the
// row gives NULL (LIKE, EXTRACT) or its text unchanged (REPLACE).
#pragma once

#include "query/executor/expressions/functions/function_args.h"

namespace zarn::query {

Result<ArrayPtr> fn_regexp_like(const FunctionCall& call);
Result<ArrayPtr> fn_regexp_replace(const FunctionCall& call);
Result<ArrayPtr> fn_regexp_extract(const FunctionCall& call);

// A "$1", "${2}", "$$" replacement as an RE2 rewrite ("\1", "\2", "$");
// groups the pattern lacks expand to nothing.
std::string dollar_replacement_to_rewrite(std::string_view replacement, int group_count);

}  // namespace zarn::query

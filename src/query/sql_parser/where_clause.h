// A caller's WHERE clause given as text (the Python row methods take one):
// parsed as exactly one expression, so that no clause can end the condition
// early, add another statement or widen what it selects.
#pragma once

#include <string_view>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::sql {

// The whole text must be one expression; anything after it (a ';', a
// closing parenthesis, another statement) is a syntax error.
Result<SqlExpr> parse_where_clause(std::string_view text);

}  // namespace zarn::sql

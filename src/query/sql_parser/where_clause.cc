/*
 * Tokenizes the text, parses one expression from it and returns the first failure of either step.
 */
#include "query/sql_parser/where_clause.h"

#include "query/sql_parser/parser.h"

namespace zarn::sql {

Result<SqlExpr> parse_where_clause(std::string_view text) {
  ZARN_ASSIGN_OR_RETURN(std::vector<Token> tokens, tokenize(text));
  SqlParser p{std::string(text), std::move(tokens)};
  ZARN_ASSIGN_OR_RETURN(SqlExpr expr, parse_expr(p));
  // parse_expr may return with tokens left over; Eof shows that it used them all.
  if (p.at(TokenKind::Eof)) return expr;
  std::string message = format("Unexpected token {} after WHERE clause", p.current_token().debug_text());
  return p.syntax_error(p.current_position(), message);
}

}  // namespace zarn::sql

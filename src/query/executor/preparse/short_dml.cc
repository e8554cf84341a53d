/*
 * Rebuilds short DELETE and UPDATE texts into statements from their tokens and runs them. A text
 * passes the cheap tests of size and first letter, is tokenized, and is then walked once from left
 * to right by the cursor. The walk never backs up: the first token that does not fit gives up the
 * whole text. Until execution starts the answer can still be "not applicable"; from then on the
 * result or error is final.
 */
#include "query/executor/preparse/short_dml.h"

#include <vector>

#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/sql_parser/tokenizer.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace {

using sql::SqlExpr;
using sql::Token;
using sql::TokenKind;
using S = sql::SqlStatement;

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

// Walks the tokens of the text; every step either matches or ends the walk.
struct Cursor {
  // Borrowed, so the token vector must outlive the cursor. The walk counts on a closing Eof token,
  // which no step consumes, to keep `at` within the vector.
  const std::vector<Token>& tokens;
  size_t at = 0;

  const Token& peek() const { return tokens[at]; }
  bool accept(TokenKind k) {
    if (peek().kind != k) return false;
    ++at;
    return true;
  }
  // A name written bare: the parser keeps quotes of quoted names in places,
  // so those are left to it.
  std::optional<std::string> bare_name() {
    const Token& t = peek();
    // A source span longer than the name's text gives quoting away: a quoted two-letter name
    // covers four bytes.
    if (t.kind != TokenKind::Identifier || t.end - t.start != t.text.size()) return std::nullopt;
    ++at;
    return t.text;
  }
  // Takes t or s.t. In a.b.c the second dot stays unread, and the keyword expected next then fails
  // to match.
  std::optional<std::string> table_name() {
    auto name = bare_name();
    if (!name) return std::nullopt;
    if (accept(TokenKind::Dot)) {
      auto second = bare_name();
      if (!second) return std::nullopt;
      *name += "." + *second;
    }
    return name;
  }
  // A number, signed or not, as the parser builds it.
  std::optional<SqlExpr> number() {
    const bool minus = accept(TokenKind::Minus);
    const Token& t = peek();
    std::optional<SqlExpr> literal;
    if (t.kind == TokenKind::IntLit) {
      if (t.int_value < 0) {
        // Only -9223372036854775808 reads as a negative integer token.
        if (!minus) return std::nullopt;
        ++at;
        // The token already carries its sign, so the minus just read adds no node of its own.
        return SqlExpr{SqlExpr::Literal{data::Value::int64(t.int_value)}};
      }
      literal = SqlExpr{SqlExpr::Literal{data::Value::int64(t.int_value)}};
    } else if (t.kind == TokenKind::FloatLit) {
      literal = SqlExpr{SqlExpr::Literal{data::Value::float64(t.float_value)}};
    } else {
      return std::nullopt;
    }
    ++at;
    if (!minus) return literal;
    // The minus stays a node in the tree: -5 is Minus over the literal 5, not a literal -5.
    return SqlExpr{SqlExpr::UnaryOp{sql::UnaryOperator::Minus, SqlExpr::Ptr(std::move(*literal))}};
  }
  // A number, or column + number or column - number: what SET assigns.
  std::optional<SqlExpr> assigned() {
    // In SET a = b - -3 the first minus becomes Sub and the second belongs to the number, giving b
    // Sub (Minus 3). A column with no operator behind it is refused.
    if (peek().kind != TokenKind::Identifier) return number();
    auto column = bare_name();
    if (!column) return std::nullopt;
    sql::BinaryOperator op;
    if (accept(TokenKind::Plus)) op = sql::BinaryOperator::Add;
    else if (accept(TokenKind::Minus)) op = sql::BinaryOperator::Sub;
    else return std::nullopt;
    auto value = number();
    if (!value) return std::nullopt;
    return SqlExpr{SqlExpr::BinaryOp{SqlExpr::Ptr(SqlExpr{SqlExpr::Column{std::move(*column)}}), op,
                                     SqlExpr::Ptr(std::move(*value))}};
  }
  // column <op> number, with <op> one of =, <, <=, > and >=.
  std::optional<SqlExpr> condition() {
    // The column must stand on the left; 5 < a is left to the parser.
    auto column = bare_name();
    if (!column) return std::nullopt;
    sql::BinaryOperator op;
    switch (peek().kind) {
      case TokenKind::Eq: op = sql::BinaryOperator::Eq; break;
      case TokenKind::Lt: op = sql::BinaryOperator::Lt; break;
      case TokenKind::Le: op = sql::BinaryOperator::Le; break;
      case TokenKind::Gt: op = sql::BinaryOperator::Gt; break;
      case TokenKind::Ge: op = sql::BinaryOperator::Ge; break;
      default: return std::nullopt;
    }
    ++at;
    auto value = number();
    if (!value) return std::nullopt;
    return SqlExpr{SqlExpr::BinaryOp{SqlExpr::Ptr(SqlExpr{SqlExpr::Column{std::move(*column)}}), op,
                                     SqlExpr::Ptr(std::move(*value))}};
  }
  // Semicolons can remain after the text was stripped: "...; ;" loses its last one, then ends in a
  // space, and the first reaches the tokens.
  bool at_end() {
    while (accept(TokenKind::Semicolon)) {
    }
    return peek().kind == TokenKind::Eof;
  }
};

}  // namespace

std::optional<sql::SqlStatement> rebuild_short_dml(std::string_view sql) {
  std::string_view text = trimmed(sql);
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  if (text.empty() || text.size() > kShortDmlLimit) return std::nullopt;
  // Looking at one letter turns most other statements away before the cost of tokenizing.
  const char first = text.front();
  if (first != 'D' && first != 'd' && first != 'U' && first != 'u') return std::nullopt;
  Result<std::vector<Token>> tokens = sql::tokenize(text);
  if (!tokens.ok()) return std::nullopt;
  Cursor c{*tokens};
  if (c.accept(TokenKind::Delete)) {
    if (!c.accept(TokenKind::From)) return std::nullopt;
    auto table = c.table_name();
    // WHERE is required, so a DELETE of all rows goes to the parser.
    if (!table || !c.accept(TokenKind::Where)) return std::nullopt;
    auto where = c.condition();
    if (!where || !c.at_end()) return std::nullopt;
    return S(S::Delete{std::move(*table), std::move(*where)});
  }
  if (!c.accept(TokenKind::Update)) return std::nullopt;
  auto table = c.table_name();
  if (!table || !c.accept(TokenKind::Set)) return std::nullopt;
  auto column = c.bare_name();
  if (!column || *column == "_id" || !c.accept(TokenKind::Eq)) return std::nullopt;
  auto value = c.assigned();
  // A second assignment ends here too, as its comma is not WHERE.
  if (!value || !c.accept(TokenKind::Where)) return std::nullopt;
  auto where = c.condition();
  if (!where || !c.at_end()) return std::nullopt;
  sql::Assignments set;
  set.emplace_back(std::move(*column), std::move(*value));
  return S(S::Update{std::move(*table), std::move(set), std::move(*where)});
}

FastPath<ExecutionResult> run_short_dml(std::string_view sql, const std::filesystem::path& base_dir,
                                        const std::filesystem::path& default_table_path) {
  if (!route_family_enabled("preparse")) return not_applicable;
  std::optional<sql::SqlStatement> stmt = rebuild_short_dml(sql);
  if (!stmt) return not_applicable;
  // Kept as a flag because the route is recorded after the statement has been moved away. `table`
  // below refers into the statement and must not be used after that move either.
  const bool deletes = stmt->is<S::Delete>();
  const std::string& table = deletes ? stmt->as<S::Delete>()->table : stmt->as<S::Update>()->table;
  Result<std::filesystem::path> path = resolve_checked_table_path(table, base_dir, default_table_path);
  // Nothing has run yet, so a bad path or absent table can still be left to the general road.
  if (!path.ok() || !storage::table_present(*path)) return not_applicable;
  Result<ExecutionResult> done = execute_statement(std::move(*stmt), base_dir, default_table_path);
  // The statement's own route (an in-place update) stands when it names one.
  record_route(deletes ? "preparse_short_delete" : "preparse_short_update");
  // The statement has been executed, so its error is the answer; "not applicable" here would
  // invite the caller to run it a second time.
  if (!done.ok()) return std::move(done).error();
  return std::move(done).value();
}

}  // namespace zarn::query

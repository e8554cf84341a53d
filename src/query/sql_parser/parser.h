// The SQL parser: entry points, the parser cursor, and the grammar routines
// shared by the expression, SELECT, statement and DDL parsers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"
#include "query/sql_parser/tokenizer.h"

namespace zarn::sql {

// Entry points: STACK rewrite, tokenize, then the statement parser.
Result<std::vector<SqlStatement>> parse_statements(std::string_view sql);
Result<SqlStatement> parse_statement(std::string_view sql);

// Rewrites SELECT stack(n, values...) AS (names...) into a UNION ALL of
// plain SELECTs (a textual pre-pass).
Result<std::string> rewrite_stack_queries(std::string_view sql);

// Levenshtein distance counted in Unicode characters.
size_t keyword_edit_distance(std::string_view a, std::string_view b);
// True for a word within one edit of a clause keyword (SELECT, FROM, WHERE...).
bool is_misspelt_clause_keyword(std::string_view word);

// Splits at commas outside quotes and brackets; pieces are trimmed.
std::vector<std::string> split_top_level_commas(std::string_view text);

// Deeper nesting of expressions and statements than this is refused with a
// syntax error rather than risking the stack.
inline constexpr int kMaxNestingDepth = 200;
// Chains loop rather than recurse, but each link deepens the tree that later
// walks (copies, texts, planning) recurse over: one statement may chain at
// most this many operators, set operations and WITH definitions.
inline constexpr int kMaxChainLinks = 20000;

// The parser cursor over the token list of one parse call.
class SqlParser {
 public:
  SqlParser(std::string text, std::vector<Token> tokens);

  const Token& current_token() const { return tokens_[position_]; }
  // The token n places ahead (the final Eof when that runs past the end).
  const Token& peek(size_t n = 1) const;
  Token clone_current_token() const { return current_token(); }
  size_t current_position() const { return current_token().start; }
  const std::string& text() const { return text_; }

  bool at(TokenKind kind) const { return current_token().kind == kind; }
  bool at_word(std::string_view word) const { return current_token().is_word(word); }
  // Moves one token on; stays on the final Eof.
  void advance() {
    if (position_ + 1 < tokens_.size()) ++position_;
  }
  // Consumes the token when it has this kind.
  bool accept(TokenKind kind) {
    if (!at(kind)) return false;
    advance();
    return true;
  }
  // Consumes the expected token or fails with "Expected {:?}, got {:?}".
  Status expect(TokenKind kind);

  // "Syntax error at {line}:{column} (pos {pos}): {message} (near: {window})".
  Error syntax_error(size_t pos, std::string_view message) const;
  // The message completed by " (did you mean {}?)" when a keyword is near.
  std::string with_suggestion(std::string message) const;

  // Nesting depth bookkeeping, see NestingGuard.
  int& depth() { return depth_; }
  // Counts one chain link of the current statement; fails beyond kMaxChainLinks.
  Status count_chain_link();
  void start_statement() { chain_links_ = 0; }

 private:
  std::string text_;
  std::vector<Token> tokens_;
  size_t position_ = 0;
  int depth_ = 0;
  int chain_links_ = 0;
  mutable std::optional<std::vector<char32_t>> characters_;
};

// Counts one level of nesting for its lifetime; check() fails beyond
// kMaxNestingDepth.
class NestingGuard {
 public:
  explicit NestingGuard(SqlParser& p) : p_(p) { ++p_.depth(); }
  ~NestingGuard() { --p_.depth(); }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  Status check() const;

 private:
  SqlParser& p_;
};

// --- Shared token routines ---------------------------------------------
Result<std::string> expect_identifier(SqlParser& p);
Result<std::string> parse_qualified_table_name(SqlParser& p);
Result<std::string> parse_column_name(SqlParser& p);
Result<Assignments> parse_assignment_list(SqlParser& p);
Result<Value> parse_literal_value(SqlParser& p);
Result<std::vector<std::string>> parse_identifier_list(SqlParser& p);
// The reserved word closest to the current identifier, if any.
std::optional<std::string> suggest_keyword(const SqlParser& p);

// --- Expressions ---------------------------------------------------------
// The expression routines hand back boxed nodes: they run once per nesting
// level, so their frames must not hold full-size expression temporaries.
using ExprResult = Result<SqlExpr::Ptr>;
// A whole expression (OR level; counts one nesting level).
ExprResult parse_expr_node(SqlParser& p);
Result<SqlExpr> parse_expr(SqlParser& p);
// Unary minus and what it applies to.
ExprResult parse_unary_node(SqlParser& p);
ExprResult parse_primary_node(SqlParser& p);
// Everything after a function name, from its opening parenthesis.
ExprResult parse_call_arguments(SqlParser& p, std::string name);
// Wraps a call in a Window node when OVER follows.
ExprResult parse_over_clause(SqlParser& p, SqlExpr::Ptr call);
Result<WindowFrameBound> parse_window_bound(SqlParser& p);
// TOPK_DISTANCE arguments after the opening parenthesis: a TopkDistance node.
ExprResult parse_topk_distance_arguments(SqlParser& p);
Result<std::vector<OrderByClause>> parse_order_by_list(SqlParser& p);

// --- SELECT ---------------------------------------------------------------
// Statement routines on the recursion path hand back boxed results too.
using SelectResult = Result<Box<SelectStatement>>;
using StatementResult = Result<SqlStatement::Ptr>;
SelectResult parse_select(SqlParser& p, bool nested);
Status parse_select_list(SqlParser& p, std::vector<SelectColumn>& out);
std::optional<std::string> parse_alias_name(SqlParser& p);
Result<std::vector<std::string>> parse_column_ref_list(SqlParser& p);
// The integer literal after LIMIT or OFFSET, or the message as the error.
Result<uint64_t> parse_count_after(SqlParser& p, std::string_view message);
// Reads FROM (when present), joins and LATERAL VIEW sources into `s`.
Status parse_from_and_joins(SqlParser& p, SelectStatement& s);

// --- Statements -------------------------------------------------------------
// UNION / INTERSECT / EXCEPT [ALL] SELECT ... after a first SELECT body,
// left-associative; the first body alone when no operation follows.
StatementResult parse_set_operation_chain(SqlParser& p, Box<SelectStatement> first);
// One statement (counts one nesting level).
StatementResult parse_statement_node(SqlParser& p);
Result<SqlStatement> parse_next_statement(SqlParser& p);
Result<std::vector<InsertRow>> parse_values_rows(SqlParser& p);
StatementResult parse_create(SqlParser& p);
Result<SqlStatement> parse_drop(SqlParser& p);
Result<SqlStatement> parse_alter(SqlParser& p);
Result<SqlStatement> parse_truncate(SqlParser& p);
Result<std::vector<ColumnDef>> parse_column_defs(SqlParser& p);
Result<DataType> parse_column_type(SqlParser& p);
std::optional<DefaultFunctionKind> classify_default_function(std::string_view name);
// Transaction, variable, SHOW, DESCRIBE, ANALYZE, REINDEX, PRAGMA and COPY
// statements; the first token is still current.
bool starts_utility_statement(const SqlParser& p);
Result<SqlStatement> parse_utility_statement(SqlParser& p);
Result<SqlStatement> parse_hive_multi_insert(SqlParser& p);
// PARTITION (col = literal, ...) when present; empty otherwise.
Result<std::vector<std::pair<std::string, Value>>> parse_partition_list(SqlParser& p);

// Shortest round-trip text of a float without exponent or integral fraction
// (2.0 gives "2").
std::string plain_float_text(double v);

}  // namespace zarn::sql

// The SELECT body: DISTINCT, the select list and the clauses after FROM.
#include "query/sql_parser/expr_text.h"
#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

using E = SqlExpr;
using C = SelectColumn;
using Ptr = SqlExpr::Ptr;

namespace {

AggregateFunction aggregate_of(TokenKind k) {
  // This relies on the aggregate token kinds being consecutive from Count and in the same order as
  // the AggregateFunction values. Reordering either enum alone would map calls to the wrong
  // function.
  return AggregateFunction(int(k) - int(TokenKind::Count));
}

std::optional<std::string> parse_optional_alias(SqlParser& p) {
  // The result is ignored because AS is optional: "x AS y" and "x y" give the same alias.
  p.accept(TokenKind::As);
  return parse_alias_name(p);
}

// Multiplicative tail: `term` (* | / | %) unary ...
Status multiplicative_tail(SqlParser& p, Ptr& term) {
  // Each round wraps the tree built so far as the left operand, which makes the operators
  // left-associative: a * b / c becomes (a * b) / c.
  while (p.at(TokenKind::Star) || p.at(TokenKind::Slash) || p.at(TokenKind::Percent)) {
    const auto op = p.at(TokenKind::Star)    ? BinaryOperator::Mul
                    : p.at(TokenKind::Slash) ? BinaryOperator::Div
                                             : BinaryOperator::Mod;
    p.advance();
    // The loop deepens the tree by a node per operator without recursing, so the nesting guard
    // would not notice a long chain. The link count limits it.
    ZARN_TRY(p.count_chain_link());
    ZARN_ASSIGN_OR_RETURN(Ptr right, parse_unary_node(p));
    term = Ptr::make(E::BinaryOp{std::move(term), op, std::move(right)});
  }
  return ok_status();
}

// Arithmetic after a select item's first operand, with the usual precedence.
ExprResult arithmetic_continuation(SqlParser& p, Ptr acc) {
  // Any *, / or % belongs to the first operand and must be folded in before a + or - is looked at.
  ZARN_TRY(multiplicative_tail(p, acc));
  while (p.at(TokenKind::Plus) || p.at(TokenKind::Minus)) {
    const auto op = p.at(TokenKind::Plus) ? BinaryOperator::Add : BinaryOperator::Sub;
    p.advance();
    ZARN_TRY(p.count_chain_link());
    ZARN_ASSIGN_OR_RETURN(Ptr term, parse_unary_node(p));
    // The right operand takes its own multiplicative tail before the sum is built, so a + b * c
    // becomes a + (b * c).
    ZARN_TRY(multiplicative_tail(p, term));
    acc = Ptr::make(E::BinaryOp{std::move(acc), op, std::move(term)});
  }
  return acc;
}

// A window column from an expression holding at least one window call.
SelectColumn window_projection_from_expr(E expr, std::optional<std::string> alias) {
  // The result is dereferenced without a test, so expr must hold a window call. The spec and the
  // argument texts are taken before expr is moved into the wrapper.
  WindowSpec spec = *first_window_spec(expr);
  std::vector<std::string> args = window_argument_texts(expr);
  std::optional<E> wrapper;
  // A wrapper is kept only when the window call is part of something larger, as in f(x) OVER () +
  // 1. When the call is the whole item, the spec alone describes it.
  if (!expr.is<E::Window>()) wrapper = std::move(expr);
  return C::WindowFunction{std::move(spec.name), std::move(args), std::move(spec.partition_by),
                           std::move(spec.order_by), std::move(alias), std::move(wrapper),
                           std::move(spec.frame)};
}

SelectColumn general_item(E expr, std::optional<std::string> alias) {
  size_t windows = 0;
  // The count is returned through the second argument, which therefore has to start at 0.
  count_window_calls(expr, windows);
  if (windows == 0) return C::Expression{std::move(expr), std::move(alias)};
  return window_projection_from_expr(std::move(expr), std::move(alias));
}

Result<SelectColumn> parse_star_item(SqlParser& p) {
  p.advance();  // *
  if (p.accept(TokenKind::Replace)) {
    ZARN_TRY(p.expect(TokenKind::LParen));
    C::AllReplace out;
    // Each replacement needs both an expression and a name, so AS is mandatory here, unlike in an
    // ordinary select item. At least one pair is required.
    do {
      ZARN_ASSIGN_OR_RETURN(Ptr expr, parse_expr_node(p));
      ZARN_TRY(p.expect(TokenKind::As));
      ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
      out.replacements.emplace_back(std::move(*expr), std::move(name));
    } while (p.accept(TokenKind::Comma));
    ZARN_TRY(p.expect(TokenKind::RParen));
    return SelectColumn(std::move(out));
  }
  if (p.accept(TokenKind::Exclude)) {
    ZARN_TRY(p.expect(TokenKind::LParen));
    // EXCLUDE takes column names only, not expressions.
    ZARN_ASSIGN_OR_RETURN(auto columns, parse_column_ref_list(p));
    ZARN_TRY(p.expect(TokenKind::RParen));
    return SelectColumn(C::AllExclude{std::move(columns)});
  }
  return SelectColumn(C::All{});
}

Result<SelectColumn> parse_column_item(SqlParser& p) {
  // The name is consumed first and the token after it decides what it was: an aliased column, a
  // function, the first operand of arithmetic, or a column alone.
  ZARN_ASSIGN_OR_RETURN(std::string name, parse_column_name(p));
  switch (p.current_token().kind) {
    case TokenKind::As: {
      p.advance();
      auto alias = parse_alias_name(p);
      // After an explicit AS a missing alias is an error, whereas the default case below treats it
      // as no alias.
      if (!alias) return parse_error("Expected alias after AS");
      return SelectColumn(C::ColumnAlias{std::move(name), std::move(*alias)});
    }
    case TokenKind::LParen: {
      ZARN_ASSIGN_OR_RETURN(Ptr call, parse_call_arguments(p, std::move(name)));
      // OVER binds to the call itself, so it is handled before any arithmetic: in f(x) OVER () + 1
      // the window call becomes the left operand of the sum.
      if (p.at(TokenKind::Over)) {
        ZARN_ASSIGN_OR_RETURN(Ptr window, parse_over_clause(p, std::move(call)));
        ZARN_ASSIGN_OR_RETURN(Ptr expr, arithmetic_continuation(p, std::move(window)));
        auto alias = parse_optional_alias(p);
        return window_projection_from_expr(std::move(*expr), std::move(alias));
      }
      ZARN_ASSIGN_OR_RETURN(Ptr expr, arithmetic_continuation(p, std::move(call)));
      auto alias = parse_optional_alias(p);
      // The call has no OVER of its own, but a later operand may contain a window call, so the
      // finished expression is checked before the kind of item is chosen.
      return general_item(std::move(*expr), std::move(alias));
    }
    case TokenKind::Star:
    case TokenKind::Plus:
    case TokenKind::Minus:
    case TokenKind::Slash:
    case TokenKind::Percent: {
      // The name already read becomes a column node and serves as the first operand.
      ZARN_ASSIGN_OR_RETURN(Ptr expr, arithmetic_continuation(p, Ptr::make(E::Column{std::move(name)})));
      auto alias = parse_optional_alias(p);
      return SelectColumn(C::Expression{std::move(*expr), std::move(alias)});
    }
    default: {
      // When no alias follows, nothing is consumed and the current token is left for the select
      // list to judge.
      auto alias = parse_alias_name(p);
      if (alias) return SelectColumn(C::ColumnAlias{std::move(name), std::move(*alias)});
      return SelectColumn(C::Column{std::move(name)});
    }
  }
}

// The text a literal COUNT argument is named by: null, true, 'abc', 1, 2.5.
std::string count_literal_text(const Token& t) {
  switch (t.kind) {
    case TokenKind::Null: return "null";
    case TokenKind::True: return "true";
    case TokenKind::False: return "false";
    case TokenKind::StringLit: return "'" + t.text + "'";
    case TokenKind::IntLit: return std::to_string(t.int_value);
    // Only a float literal gets here, because the caller admits just the kinds listed above and
    // FloatLit. By plain_float_text, 2.0 is named 2.
    default: return plain_float_text(t.float_value);
  }
}

Result<SelectColumn> parse_aggregate_item(SqlParser& p) {
  // The function is read from the current token, so this must come before advance().
  const AggregateFunction func = aggregate_of(p.current_token().kind);
  const bool is_count = func == AggregateFunction::Count;
  const std::string upper_name(aggregate_function_name(func));
  p.advance();
  ZARN_TRY(p.expect(TokenKind::LParen));
  const bool distinct = p.accept(TokenKind::Distinct);
  // At most one of column and complex is set once the argument is read. Both stay empty for * and
  // for COUNT().
  std::optional<std::string> column;
  std::optional<Ptr> complex;
  // This refers to an element of the token list, not to the cursor, so it keeps naming the
  // argument's first token after the cursor moves on.
  const Token& t = p.current_token();
  // A literal COUNT argument counts rows; COUNT(DISTINCT 7) counts the
  // distinct values of its argument, so it is read as an expression.
  const bool literal_count = is_count && !distinct && (t.kind == TokenKind::Null ||
      t.kind == TokenKind::True || t.kind == TokenKind::False || t.kind == TokenKind::StringLit ||
      t.kind == TokenKind::IntLit || t.kind == TokenKind::FloatLit);
  // Despite its name this is true for any argument that is neither * nor a literal of plain COUNT,
  // so it also covers a parenthesised expression.
  const bool t_is_identifier = t.kind != TokenKind::Star && !literal_count;
  if (t.kind == TokenKind::Star) {
    if (distinct) return p.syntax_error(p.current_position(), "COUNT(DISTINCT *) is not supported");
    p.advance();
  } else if (literal_count) {
    // The literal is kept as text in column, so COUNT(1) carries the name 1.
    column = count_literal_text(t);
    p.advance();
  } else if (!(is_count && t.kind == TokenKind::RParen)) {
    // An aggregate of a column is an aggregate item; of any other
    // expression (DISTINCT or not) a call in an expression item.
    ZARN_ASSIGN_OR_RETURN(Ptr arg, parse_expr_node(p));
    // The argument is always parsed as a full expression and then sorted: a bare column is reduced
    // to its name, and any other tree is kept whole.
    if (auto* c = arg->as<E::Column>()) column = std::move(c->name);
    else complex = std::move(arg);
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  // A window aggregate has no DISTINCT form: refused, never computed as the
  // plain aggregate.
  if (distinct && p.at(TokenKind::Over)) return parse_error("DISTINCT is not supported in window functions");
  // The operator is only noted here and not consumed; arithmetic_continuation reads it later.
  const bool arithmetic_follows = p.at(TokenKind::Plus) || p.at(TokenKind::Minus) || p.at(TokenKind::Star) ||
                                  p.at(TokenKind::Slash) || p.at(TokenKind::Percent);
  if (arithmetic_follows && !complex && !p.at(TokenKind::Over)) {
    // SUM(x) * 2: the call becomes an operand. A literal COUNT argument
    // counts every row, as COUNT(*) does.
    if (column && is_count && !t_is_identifier) column.reset();
    // Moving the name into complex leaves the next branch a single form to handle. For SUM(x) * 2
    // the call gets the argument x; for COUNT(1) + 1 both are empty by now and the call gets none.
    if (column) complex = Ptr::make(E::Column{std::move(*column)});
  }
  // An Aggregate item can hold only a column name, so a call with a computed argument or with
  // arithmetic around it becomes an expression item instead.
  if (complex || arithmetic_follows) {
    // The current token cannot be OVER and an operator at once, so this is reached only with a
    // computed argument, as in SUM(a + b) OVER ().
    if (p.at(TokenKind::Over)) return parse_error("Complex aggregate arguments in window functions are not supported");
    std::vector<E> args;
    if (complex) args.push_back(std::move(**complex));
    // DISTINCT travels in the function name, for example SUM_DISTINCT. parse_over_clause tests for
    // the same suffix, so the two spellings must stay in step.
    std::string name = distinct ? upper_name + "_DISTINCT" : upper_name;
    ZARN_ASSIGN_OR_RETURN(Ptr expr, arithmetic_continuation(p, Ptr::make(E::Function{std::move(name), std::move(args)})));
    auto alias = parse_optional_alias(p);
    return SelectColumn(C::Expression{std::move(*expr), std::move(alias)});
  }
  // An aggregate with a simple argument and nothing but an optional alias after it. From here on
  // OVER is known to be the current token.
  if (!p.at(TokenKind::Over)) {
    auto alias = parse_optional_alias(p);
    return SelectColumn(C::Aggregate{func, std::move(column), distinct, std::move(alias)});
  }
  std::vector<E> call_args;
  // The name is copied, not moved, as it is used again for the item's arguments at the end.
  if (column) call_args.push_back(E::Column{*column});
  ZARN_ASSIGN_OR_RETURN(Ptr window, parse_over_clause(p, Ptr::make(E::Function{upper_name, std::move(call_args)})));
  ZARN_ASSIGN_OR_RETURN(Ptr boxed, arithmetic_continuation(p, std::move(window)));
  E& expr = *boxed;
  auto alias = parse_optional_alias(p);
  size_t windows = 0;
  count_window_calls(expr, windows);
  // A WindowFunction item carries one spec, so an expression with two or more window calls stays a
  // plain expression that keeps them all.
  if (windows >= 2) return SelectColumn(C::Expression{std::move(expr), std::move(alias)});
  // At least one window call is certain, since parse_over_clause has just built one. Its spec has
  // to be taken before expr is moved into the wrapper.
  WindowSpec spec = *first_window_spec(expr);
  std::optional<E> wrapper;
  if (!expr.is<E::Window>()) wrapper = std::move(expr);
  std::vector<std::string> args;
  // The arguments are those of this first call alone. COUNT(*) OVER () has none, and SUM(x) OVER
  // () has x.
  if (column) args.push_back(*column);
  return SelectColumn(C::WindowFunction{std::move(spec.name), std::move(args), std::move(spec.partition_by),
                                        std::move(spec.order_by), std::move(alias), std::move(wrapper),
                                        std::move(spec.frame)});
}

Result<SelectColumn> parse_columns_item(SqlParser& p) {
  p.advance();  // COLUMNS
  ZARN_TRY(p.expect(TokenKind::LParen));
  // The pattern must be a literal string; it is stored as it stands and not checked here.
  if (!p.at(TokenKind::StringLit))
    return p.syntax_error(p.current_position(), "COLUMNS requires a string literal pattern");
  std::string pattern = p.current_token().text;
  p.advance();
  ZARN_TRY(p.expect(TokenKind::RParen));
  return SelectColumn(C::Columns{std::move(pattern)});
}

Result<SelectColumn> parse_keyword_call_item(SqlParser& p) {
  // Words such as LEFT and REPLACE have their own token kinds, so the function name comes from the
  // kind and is the same for any typed letter case.
  std::string name = ascii_upper(token_kind_name(p.current_token().kind));
  p.advance();
  // These words count as a select item only when they are called, so a missing parenthesis is an
  // error and not a column name.
  if (!p.at(TokenKind::LParen)) return p.syntax_error(p.current_position(), "Expected '(' after function name");
  ZARN_ASSIGN_OR_RETURN(Ptr call, parse_call_arguments(p, std::move(name)));
  auto alias = parse_optional_alias(p);
  return SelectColumn(C::Expression{std::move(*call), std::move(alias)});
}

Result<SelectColumn> parse_expression_item(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Ptr expr, parse_expr_node(p));
  auto alias = parse_optional_alias(p);
  return general_item(std::move(*expr), std::move(alias));
}

// Runs one item routine and appends its item; out of line, so the
// full-size item never sits in the frame of the select list loop.
[[gnu::noinline]] Result<bool> append_item(Result<SelectColumn> (*parse)(SqlParser&), SqlParser& p,
                                           std::vector<SelectColumn>& out) {
  auto r = parse(p);
  // The error is passed on and nothing is appended, so out holds complete items only.
  if (!r.ok()) return std::move(r).error();
  out.push_back(std::move(r).value());
  return true;
}

// Appends one item; false when the current token starts none.
Result<bool> parse_select_item(SqlParser& p, std::vector<SelectColumn>& out) {
  switch (p.current_token().kind) {
    case TokenKind::Star:
      return append_item(parse_star_item, p, out);
    case TokenKind::Identifier:
      // Two tokens of lookahead separate t.* from t.x. The three advances consume the name, the
      // dot and the star.
      if (p.peek(1).is(TokenKind::Dot) && p.peek(2).is(TokenKind::Star)) {
        p.advance();
        p.advance();
        p.advance();
        out.emplace_back(C::All{});
        return true;
      }
      return append_item(parse_column_item, p, out);
    case TokenKind::Count:
    case TokenKind::Sum:
    case TokenKind::Avg:
    case TokenKind::Min:
    case TokenKind::Max:
      return append_item(parse_aggregate_item, p, out);
    case TokenKind::ColumnsKw:
      return append_item(parse_columns_item, p, out);
    case TokenKind::Left:
    case TokenKind::Right:
    case TokenKind::If:
    case TokenKind::Truncate:
    case TokenKind::Exclude:
    case TokenKind::Replace:
      return append_item(parse_keyword_call_item, p, out);
    case TokenKind::Not:
    case TokenKind::Null:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::Exists:
    case TokenKind::Cast:
    case TokenKind::Case:
    case TokenKind::LParen:
    case TokenKind::Minus:
    case TokenKind::StringLit:
    case TokenKind::IntLit:
    case TokenKind::FloatLit:
      return append_item(parse_expression_item, p, out);
    default:
      // Nothing is consumed and nothing is appended, so the caller can end the list at this token,
      // for instance at FROM.
      return false;
  }
}

Status skip_grouping_sets(SqlParser& p) {
  ZARN_TRY(p.expect(TokenKind::LParen));
  int depth = 1;
  while (depth > 0) {
    // The Eof test has to come first: advance() does not move past the final Eof, so the loop
    // would otherwise never end.
    if (p.at(TokenKind::Eof)) return parse_error("Unterminated GROUPING SETS clause");
    if (p.at(TokenKind::LParen)) ++depth;
    else if (p.at(TokenKind::RParen)) --depth;
    p.advance();
  }
  return ok_status();
}

Status parse_group_by_list(SqlParser& p, SelectStatement& s) {
  do {
    // Each key must begin with an identifier, so GROUP BY 1 and GROUP BY (a) are refused.
    if (!p.at(TokenKind::Identifier)) return parse_error("Expected column name or expression in GROUP BY");
    if (p.peek(1).is(TokenKind::LParen)) {
      ZARN_ASSIGN_OR_RETURN(Ptr expr, parse_expr_node(p));
      // group_by and group_by_exprs run in parallel: every key adds one entry to each, and the
      // same index refers to the same key. The text is taken before the tree is moved.
      s.group_by.push_back(expr_text(*expr));
      s.group_by_exprs.emplace_back(std::move(*expr));
    } else {
      ZARN_ASSIGN_OR_RETURN(std::string name, parse_column_name(p));
      const bool arithmetic = p.at(TokenKind::Plus) || p.at(TokenKind::Minus) || p.at(TokenKind::Star) ||
                              p.at(TokenKind::Slash) || p.at(TokenKind::Percent);
      if (arithmetic) {
        // `k + 1`: a key computed per row, named by its text as a select
        // item of the same expression is.
        ZARN_ASSIGN_OR_RETURN(Ptr expr, arithmetic_continuation(p, Ptr::make(E::Column{std::move(name)})));
        s.group_by.push_back(expr_text(*expr));
        s.group_by_exprs.emplace_back(std::move(*expr));
      } else {
        s.group_by.push_back(std::move(name));
        // An empty entry marks a plain column and keeps the two lists the same length.
        s.group_by_exprs.emplace_back(std::nullopt);
      }
    }
  } while (p.accept(TokenKind::Comma));
  return ok_status();
}

}  // namespace

Result<uint64_t> parse_count_after(SqlParser& p, std::string_view message) {
  // On failure the cursor has not moved, and the caller's message is returned as it is, without a
  // line or column.
  if (!p.at(TokenKind::IntLit)) return parse_error(message);
  const uint64_t n = uint64_t(p.current_token().int_value);
  p.advance();
  return n;
}

std::optional<std::string> parse_alias_name(SqlParser& p) {
  const Token& t = p.current_token();
  switch (t.kind) {
    case TokenKind::Identifier: {
      // An identifier keeps its text as the token holds it, while the keywords below are turned
      // into lower case.
      std::string name = t.text;
      p.advance();
      return name;
    }
    // These keywords may also serve as aliases. FROM and WHERE are not among them, so they end a
    // select item instead of naming it.
    case TokenKind::Not: case TokenKind::Order: case TokenKind::By: case TokenKind::Asc:
    case TokenKind::Desc: case TokenKind::Nulls: case TokenKind::First: case TokenKind::Last:
    case TokenKind::In: case TokenKind::Is: case TokenKind::Null: case TokenKind::Group:
    case TokenKind::Count: case TokenKind::Sum: case TokenKind::Avg: case TokenKind::Min:
    case TokenKind::Max: {
      // The alias comes from the kind's name and not from the typed text, so "x AS Count" is named
      // count.
      std::string name = ascii_lower(token_kind_name(t.kind));
      p.advance();
      return name;
    }
    default:
      return std::nullopt;
  }
}

Result<std::vector<std::string>> parse_column_ref_list(SqlParser& p) {
  std::vector<std::string> out;
  do {
    // Tested before each name, so an empty list and a trailing comma both fail here.
    if (!p.at(TokenKind::Identifier)) return parse_error("Expected column name");
    ZARN_ASSIGN_OR_RETURN(std::string name, parse_column_name(p));
    out.push_back(std::move(name));
  } while (p.accept(TokenKind::Comma));
  return out;
}

Status parse_select_list(SqlParser& p, std::vector<SelectColumn>& out) {
  while (true) {
    ZARN_ASSIGN_OR_RETURN(bool added, parse_select_item(p, out));
    // Running out of items is an error only when none was read, so a trailing comma as in SELECT
    // a, FROM t is accepted.
    if (!added) {
      if (out.empty()) return p.syntax_error(p.current_position(), "Expected column list after SELECT");
      return ok_status();
    }
    if (!p.accept(TokenKind::Comma)) return ok_status();
  }
}

SelectResult parse_select(SqlParser& p, bool nested) {
  // The guard lives until the function returns, so SELECTs nested inside this one count on top of
  // its level, and every return, early or not, gives the level back.
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  ZARN_TRY(p.expect(TokenKind::Select));
  auto out = Box<SelectStatement>::make();
  // This refers to the statement inside the box, which is filled in place and returned at the end.
  SelectStatement& s = *out;
  if (p.accept(TokenKind::Distinct)) {
    s.distinct = true;
    if (p.accept(TokenKind::On)) {
      ZARN_TRY(p.expect(TokenKind::LParen));
      ZARN_ASSIGN_OR_RETURN(auto columns, parse_column_ref_list(p));
      ZARN_TRY(p.expect(TokenKind::RParen));
      // A plain DISTINCT leaves distinct_on untouched, which tells it apart from DISTINCT ON with
      // its columns.
      s.distinct_on = std::move(columns);
    }
  }
  // From here on the clauses are read in a fixed order. One that comes too early leaves later ones
  // unread for the caller.
  ZARN_TRY(parse_select_list(p, s.columns));
  ZARN_TRY(parse_from_and_joins(p, s));
  if (p.accept(TokenKind::Where)) {
    ZARN_ASSIGN_OR_RETURN(Ptr where, parse_expr_node(p));
    s.where_clause.emplace(std::move(*where));
  }
  if (p.accept(TokenKind::Group)) {
    ZARN_TRY(p.expect(TokenKind::By));
    ZARN_TRY(parse_group_by_list(p, s));
  }
  // Grouping extras are accepted and ignored: the GROUP BY list decides.
  if (p.at(TokenKind::With) && (p.peek(1).is_word("CUBE") || p.peek(1).is_word("ROLLUP"))) {
    // Both words are consumed only after the lookahead has matched the second, so a WITH followed
    // by something else stays in place.
    p.advance();
    p.advance();
  }
  if (p.at_word("GROUPING")) {
    p.advance();
    if (!p.at_word("SETS")) return parse_error("Expected SETS after GROUPING");
    p.advance();
    ZARN_TRY(skip_grouping_sets(p));
  }
  if (p.accept(TokenKind::Having)) {
    ZARN_ASSIGN_OR_RETURN(Ptr having, parse_expr_node(p));
    s.having.emplace(std::move(*having));
  }
  if (p.at_word("DISTRIBUTE")) {
    p.advance();
    ZARN_TRY(p.expect(TokenKind::By));
    // The columns are checked for syntax and then dropped; the statement keeps no record of them.
    ZARN_TRY(parse_column_ref_list(p));
  }
  bool sorted = false;
  if (p.at_word("SORT")) {
    p.advance();
    ZARN_TRY(p.expect(TokenKind::By));
    // SORT BY fills the same field as ORDER BY, and the flag stops a later ORDER BY from
    // overwriting it.
    ZARN_ASSIGN_OR_RETURN(s.order_by, parse_order_by_list(p));
    sorted = true;
  }
  // Without nested the function stops here, leaving ORDER BY, LIMIT and OFFSET unread for the
  // caller.
  if (!nested) return out;
  if (!sorted && p.accept(TokenKind::Order)) {
    ZARN_TRY(p.expect(TokenKind::By));
    ZARN_ASSIGN_OR_RETURN(s.order_by, parse_order_by_list(p));
  }
  // LIMIT is looked for before OFFSET, so in OFFSET 5 LIMIT 10 only the OFFSET is read here.
  if (p.accept(TokenKind::Limit)) {
    ZARN_ASSIGN_OR_RETURN(uint64_t limit, parse_count_after(p, "Expected number after LIMIT"));
    s.limit = limit;
  }
  if (p.accept(TokenKind::Offset)) {
    ZARN_ASSIGN_OR_RETURN(uint64_t offset, parse_count_after(p, "Expected number after OFFSET"));
    s.offset = offset;
  }
  return out;
}

}  // namespace zarn::sql

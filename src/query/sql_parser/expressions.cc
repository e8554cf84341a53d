// Expressions: operator levels, predicates, primary expressions, special
// calls, and the small token routines the other parsers share.
//
// The routines on the recursion path (one round per parenthesis, call or
// subquery) return boxed nodes and hand every bulky case to a helper kept
// out of line, so each nesting level costs a few small frames.
#include <cstring>

#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"
#include "query/sql_parser/type_names.h"

// Inlining would add a helper's locals to the frame of the recursive routine that calls it, such
// as parse_primary_node or predicate_level, and that cost would return at each nesting level even
// when the helper is not used.
#define ZARN_COLD_PATH [[gnu::noinline]]

namespace zarn::sql {

using E = SqlExpr;
using Ptr = SqlExpr::Ptr;

namespace {

template <class Node>
Ptr make(Node node) {
  return Ptr::make(std::move(node));
}

// Both operands are taken over by the new node. A caller that needs an operand again, as
// between_tail and expression_in_list do, has to make its copy before the call.
Ptr binary(Ptr left, BinaryOperator op, Ptr right) {
  return make(E::BinaryOp{std::move(left), op, std::move(right)});
}

// Gives a bare SqlExpr rather than a box, because argument vectors hold their elements by value.
// make() boxes it where a Ptr is needed.
E literal(Value v) { return E::Literal{std::move(v)}; }

// The format text is expected to hold one {} placeholder, which receives the token's debug text.
// Call it before advance(), while the token is still the one to report.
Error message_error(std::string_view fmt_text, const Token& t) { return parse_error(format(fmt_text, t.debug_text())); }

// A literal of an IN list, negative numbers included.
bool is_literal_start(TokenKind k) {
  // Minus counts as a start although it is no literal by itself. Whoever relies on this test must
  // still check that a number follows, as literal_list_ahead and parse_literal_value do.
  return k == TokenKind::Null || k == TokenKind::True || k == TokenKind::False || k == TokenKind::StringLit ||
         k == TokenKind::IntLit || k == TokenKind::FloatLit || k == TokenKind::Minus;
}

// A range test, so the comparison kinds must stay contiguous in TokenKind, with Eq first and Ge
// last. comparison_tail depends on the same layout.
bool is_comparison(TokenKind k) { return k >= TokenKind::Eq && k <= TokenKind::Ge; }

bool starts_predicate_tail(TokenKind k) {
  // Each kind listed here other than Not needs a case in predicate_tail, whose default branch
  // reports an error about what follows NOT.
  return k == TokenKind::Not || k == TokenKind::Like || k == TokenKind::In || k == TokenKind::Between ||
         k == TokenKind::Is || k == TokenKind::Regexp;
}

ExprResult and_level(SqlParser& p);
ExprResult not_level(SqlParser& p);
ExprResult predicate_level(SqlParser& p);
ExprResult additive_level(SqlParser& p);
ExprResult multiplicative_level(SqlParser& p);

}  // namespace

// ---------------------------------------------------------------------------
// Operator levels. Binary levels loop, so long chains never recurse.

ExprResult parse_expr_node(SqlParser& p) {
  // Parentheses, call arguments, CASE parts and array indexes all come back through this function,
  // so a single guard here covers those recursion paths. NOT and unary minus recurse without
  // passing through it and carry guards of their own. The check comes before any operand is
  // parsed.
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  ZARN_ASSIGN_OR_RETURN(Ptr left, and_level(p));
  while (p.accept(TokenKind::Or)) {
    // The parser only loops here, but the tree still deepens on its left side by one level per
    // operator: a OR b OR c becomes ((a OR b) OR c). Each link is therefore counted, and a failed
    // count ends the parse before the next operand is read.
    ZARN_TRY(p.count_chain_link());
    ZARN_ASSIGN_OR_RETURN(Ptr right, and_level(p));
    left = binary(std::move(left), BinaryOperator::Or, std::move(right));
  }
  return left;
}

Result<SqlExpr> parse_expr(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Ptr e, parse_expr_node(p));
  // Moves the expression out of its box for callers that store SqlExpr by value, such as
  // assignment lists.
  return std::move(*e);
}

namespace {

// AND binds tighter than OR because parse_expr_node takes whole AND chains as its operands: a OR b
// AND c becomes a OR (b AND c).
ExprResult and_level(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Ptr left, not_level(p));
  while (p.accept(TokenKind::And)) {
    ZARN_TRY(p.count_chain_link());
    ZARN_ASSIGN_OR_RETURN(Ptr right, not_level(p));
    left = binary(std::move(left), BinaryOperator::And, std::move(right));
  }
  return left;
}

// The operand of NOT is a whole predicate, so NOT a = b negates the comparison and not just a. A
// further NOT recurses into this function, which is why the guard is taken only once a NOT has
// been seen.
ExprResult not_level(SqlParser& p) {
  if (!p.at(TokenKind::Not)) return predicate_level(p);
  p.advance();
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  ZARN_ASSIGN_OR_RETURN(Ptr inner, not_level(p));
  return make(E::UnaryOp{UnaryOperator::Not, std::move(inner)});
}

// --- Predicates after a first operand ---------------------------------------

// Pattern of LIKE or REGEXP: a string literal or a bare word.
Result<std::string> parse_pattern(SqlParser& p, std::string_view what) {
  // A bare word is accepted and its token text becomes the pattern, so name LIKE abc gives the
  // same pattern as name LIKE 'abc'. The text is copied before advance() moves past the token.
  if (!p.at(TokenKind::StringLit) && !p.at(TokenKind::Identifier))
    return parse_error(format("{} pattern must be a string literal", what));
  std::string pattern = p.current_token().text;
  p.advance();
  return pattern;
}

ZARN_COLD_PATH ExprResult like_tail(SqlParser& p, Ptr left, bool negated) {
  // c points into the node owned by left, so left must stay alive and unmoved until the name has
  // been taken out of it. The other tails that test for a column follow the same rule.
  auto* c = left->as<E::Column>();
  if (!c) return parse_error("LIKE requires column on left side");
  p.advance();
  ZARN_ASSIGN_OR_RETURN(std::string pattern, parse_pattern(p, "LIKE"));
  return make(E::Like{std::move(c->name), std::move(pattern), negated});
}

// An IN list after an expression other than a column: the equalities of
// the expression with each item joined by OR (NOT IN: its negation), which
// give IN's answers, NULL included; an empty list is false (NOT IN: true).
ExprResult expression_in_list(SqlParser& p, Ptr left, bool negated) {
  // Stays empty until the first item, which tells an empty list apart from a list with one item.
  std::optional<Ptr> chain;
  while (!p.at(TokenKind::RParen)) {
    // Items are read at the additive level, so a comparison or an AND inside an item needs
    // parentheses.
    ZARN_ASSIGN_OR_RETURN(Ptr item, additive_level(p));
    // Each equality owns its own copy of the left expression. For a + 1 IN (5, 6) the result is (a
    // + 1 = 5 OR a + 1 = 6), with a + 1 appearing twice.
    Ptr test = binary(Ptr(left), BinaryOperator::Eq, std::move(item));
    chain = chain ? binary(std::move(*chain), BinaryOperator::Or, std::move(test)) : std::move(test);
    // After a comma the loop condition tests for the closing parenthesis again, so a trailing
    // comma is accepted here just as literal_list_ahead accepts it.
    if (!p.accept(TokenKind::Comma)) break;
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  if (!chain) return make(literal(Value::boolean(negated)));
  // The Paren node keeps the OR chain together as one operand, both for the NOT below and for
  // whatever operator the caller puts around it.
  Ptr grouped = make(E::Paren{std::move(*chain)});
  if (negated) return make(E::UnaryOp{UnaryOperator::Not, std::move(grouped)});
  return grouped;
}

// Whether the list ahead (after its opening parenthesis) holds only plain
// literals, which a column's IN keeps as values.
bool literal_list_ahead(const SqlParser& p) {
  // Only peeks, so the cursor stays put and in_tail can still choose either parse. For 1, -2) it
  // sees 1, the comma, the minus with its number, and then the parenthesis, and answers true. For
  // 1, b) it stops at b and answers false. End of input is no literal either, so the scan ends
  // there too.
  for (size_t i = 0;; ++i) {
    TokenKind k = p.peek(i).kind;
    if (k == TokenKind::RParen) return true;  // empty, or after a last comma
    if (k == TokenKind::Minus) {
      k = p.peek(++i).kind;
      if (k != TokenKind::IntLit && k != TokenKind::FloatLit) return false;
    } else if (!is_literal_start(k)) {
      return false;
    }
    k = p.peek(++i).kind;
    if (k == TokenKind::RParen) return true;
    if (k != TokenKind::Comma) return false;
  }
}

// Chooses between three forms. A SELECT after the parenthesis gives InSubquery, a column with
// plain literals gives In with ready values, and everything else becomes an OR chain of
// equalities. So a IN (1, 2) keeps two values, while a IN (b, 2) and a + 1 IN (1, 2) are expanded.
ZARN_COLD_PATH ExprResult in_tail(SqlParser& p, Ptr left, bool negated) {
  auto* c = left->as<E::Column>();
  if (!c) {
    p.advance();
    ZARN_TRY(p.expect(TokenKind::LParen));
    if (p.at(TokenKind::Select)) {
      ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> stmt, parse_select(p, true));
      ZARN_TRY(p.expect(TokenKind::RParen));
      // InSubquery names its left side in one of two ways: an empty column name with the
      // expression in the last field, as here, or a column name with no expression, as in the
      // column case below.
      return make(E::InSubquery{std::string(), std::move(stmt), negated, std::move(left)});
    }
    return expression_in_list(p, std::move(left), negated);
  }
  p.advance();
  ZARN_TRY(p.expect(TokenKind::LParen));
  if (p.at(TokenKind::Select)) {
    ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> stmt, parse_select(p, true));
    ZARN_TRY(p.expect(TokenKind::RParen));
    return make(E::InSubquery{std::move(c->name), std::move(stmt), negated, std::nullopt});
  }
  // left is handed over whole here, so the column name must not have been moved out of it before
  // this point.
  if (!literal_list_ahead(p)) return expression_in_list(p, std::move(left), negated);
  std::vector<Value> values;
  // literal_list_ahead has already accepted the whole list, so this loop ends at the closing
  // parenthesis. An empty list skips the loop and gives an In node without values.
  while (is_literal_start(p.current_token().kind)) {
    ZARN_ASSIGN_OR_RETURN(Value v, parse_literal_value(p));
    values.push_back(std::move(v));
    if (!p.accept(TokenKind::Comma)) break;
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  return make(E::In{std::move(c->name), std::move(values), negated});
}

// Both bounds are read at the additive level, which never consumes AND. In x BETWEEN 1 AND 5 AND
// y, the first AND separates the bounds, and the second is left for and_level to join y.
ZARN_COLD_PATH ExprResult between_tail(SqlParser& p, Ptr left, bool negated) {
  p.advance();
  ZARN_ASSIGN_OR_RETURN(Ptr low, additive_level(p));
  ZARN_TRY(p.expect(TokenKind::And));
  ZARN_ASSIGN_OR_RETURN(Ptr high, additive_level(p));
  if (auto* c = left->as<E::Column>())
    return make(E::Between{std::move(c->name), std::move(low), std::move(high), negated});
  // The two halves need separate objects. Both are built as arguments of one call, whose
  // evaluation order C++ leaves open, so moving and copying the same left there could read it
  // after the move.
  Ptr left_copy = left;
  if (negated)
    return binary(binary(std::move(left_copy), BinaryOperator::Lt, std::move(low)), BinaryOperator::Or,
                  binary(std::move(left), BinaryOperator::Gt, std::move(high)));
  // For example, a + 1 BETWEEN 2 AND 5 becomes a + 1 >= 2 AND a + 1 <= 5. The negated form above
  // is a + 1 < 2 OR a + 1 > 5, so both bounds belong to the range.
  return binary(binary(std::move(left_copy), BinaryOperator::Ge, std::move(low)), BinaryOperator::And,
                binary(std::move(left), BinaryOperator::Le, std::move(high)));
}

// Two negations cancel out: x IS NOT NULL has only is_not set and gives not_null, while x NOT IS
// NOT NULL has both set and tests for NULL. A column gets an IsNull node, and other operands
// become a call named by kIsNullCall or kIsNotNullCall.
ZARN_COLD_PATH ExprResult is_null_tail(SqlParser& p, Ptr left, bool negated) {
  p.advance();
  const bool is_not = p.accept(TokenKind::Not);
  ZARN_TRY(p.expect(TokenKind::Null));
  // "x NOT IS NULL" reads as a negation too.
  const bool not_null = is_not != negated;
  if (auto* c = left->as<E::Column>()) return make(E::IsNull{std::move(c->name), not_null});
  std::vector<E> args;
  args.push_back(std::move(*left));
  return make(E::Function{std::string(not_null ? kIsNotNullCall : kIsNullCall), std::move(args)});
}

// The Regexp node holds only a column name, so other operands are rewritten as a call: a || b
// style results from functions, for example lower(a) NOT REGEXP 'x', become NOT
// REGEXP_LIKE(lower(a), 'x').
ZARN_COLD_PATH ExprResult regexp_tail(SqlParser& p, Ptr left, bool negated) {
  p.advance();
  ZARN_ASSIGN_OR_RETURN(std::string pattern, parse_pattern(p, "REGEXP"));
  if (auto* c = left->as<E::Column>()) return make(E::Regexp{std::move(c->name), std::move(pattern), negated});
  std::vector<E> args;
  args.push_back(std::move(*left));
  args.push_back(literal(Value::string(std::move(pattern))));
  Ptr call = make(E::Function{"REGEXP_LIKE", std::move(args)});
  if (negated) return make(E::UnaryOp{UnaryOperator::Not, std::move(call)});
  return call;
}

// [NOT] LIKE / IN / BETWEEN / IS / REGEXP after the first operand.
ZARN_COLD_PATH ExprResult predicate_tail(SqlParser& p, Ptr left) {
  const bool negated = p.accept(TokenKind::Not);
  switch (p.current_token().kind) {
    case TokenKind::Like: return like_tail(p, std::move(left), negated);
    case TokenKind::In: return in_tail(p, std::move(left), negated);
    case TokenKind::Between: return between_tail(p, std::move(left), negated);
    case TokenKind::Is: return is_null_tail(p, std::move(left), negated);
    case TokenKind::Regexp: return regexp_tail(p, std::move(left), negated);
    // Reached only after a consumed NOT, since without one the caller has already checked that the
    // token is one of the five cases. An example is a NOT 5.
    default: break;
  }
  return p.syntax_error(p.current_position(), "Expected LIKE/IN/BETWEEN/REGEXP after NOT");
}

ExprResult comparison_tail(SqlParser& p, Ptr left) {
  // Maps the token to its operator by distance from Eq, so the comparison operators of
  // BinaryOperator must start at 0 and follow the same order as the token kinds from Eq to Ge.
  // Reordering either enum alone would silently change what a comparison means.
  const auto op = BinaryOperator(int(p.current_token().kind) - int(TokenKind::Eq));
  p.advance();
  ZARN_ASSIGN_OR_RETURN(Ptr right, additive_level(p));
  return binary(std::move(left), op, std::move(right));
}

// At most one comparison or predicate tail is read per operand. In a = b = c the second = stays
// unread for the caller, so comparisons do not chain without parentheses.
ExprResult predicate_level(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Ptr left, additive_level(p));
  const TokenKind k = p.current_token().kind;
  if (is_comparison(k)) return comparison_tail(p, std::move(left));
  if (starts_predicate_tail(k)) return predicate_tail(p, std::move(left));
  return left;
}

// Left associative, which matters for subtraction: 10 - 4 - 3 becomes (10 - 4) - 3, that is 3. The
// operator is recorded before advance(), as the cursor is then on the right operand.
ExprResult additive_level(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Ptr left, multiplicative_level(p));
  while (p.at(TokenKind::Plus) || p.at(TokenKind::Minus)) {
    const auto op = p.at(TokenKind::Plus) ? BinaryOperator::Add : BinaryOperator::Sub;
    p.advance();
    ZARN_TRY(p.count_chain_link());
    ZARN_ASSIGN_OR_RETURN(Ptr right, multiplicative_level(p));
    left = binary(std::move(left), op, std::move(right));
  }
  return left;
}

// The operands are unary expressions, so a sign binds tighter than the operators here: -a * b is
// (-a) * b.
ExprResult multiplicative_level(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Ptr left, parse_unary_node(p));
  while (p.at(TokenKind::Star) || p.at(TokenKind::Slash) || p.at(TokenKind::Percent)) {
    const auto op = p.at(TokenKind::Star)    ? BinaryOperator::Mul
                    : p.at(TokenKind::Slash) ? BinaryOperator::Div
                                             : BinaryOperator::Mod;
    p.advance();
    ZARN_TRY(p.count_chain_link());
    ZARN_ASSIGN_OR_RETURN(Ptr right, parse_unary_node(p));
    left = binary(std::move(left), op, std::move(right));
  }
  return left;
}

}  // namespace

ExprResult parse_unary_node(SqlParser& p) {
  if (!p.at(TokenKind::Minus)) return parse_primary_node(p);
  p.advance();
  // -9223372036854775808: the smallest Int64 is a literal of its own.
  if (p.at(TokenKind::IntLit) && p.current_token().int_value < 0) {
    // Taken as it is, without negating: the token already holds the smallest Int64, and its
    // positive counterpart does not fit the type.
    const int64_t v = p.current_token().int_value;
    p.advance();
    return make(E::Literal{Value::int64(v)});
  }
  // Every other minus becomes a node over its operand, so -5 is Minus applied to the literal 5.
  // Repeated signs recurse, and the guard covers that depth.
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  ZARN_ASSIGN_OR_RETURN(Ptr inner, parse_unary_node(p));
  return make(E::UnaryOp{UnaryOperator::Minus, std::move(inner)});
}

// ---------------------------------------------------------------------------
// Primary expressions.

namespace {

ZARN_COLD_PATH ExprResult parse_case(SqlParser& p) {
  p.advance();  // CASE
  // Set only for the form CASE x WHEN 1 THEN ..., where a value stands between CASE and the first
  // WHEN.
  std::optional<Ptr> operand;
  if (!p.at(TokenKind::When)) {
    ZARN_ASSIGN_OR_RETURN(Ptr op, parse_expr_node(p));
    operand = std::move(op);
  }
  Ptr out = make(E::Case{});
  // Refers into the node owned by out, so out must not be reassigned or moved before the last
  // branch has been stored.
  auto& node = *out->as<E::Case>();
  while (true) {
    if (p.accept(TokenKind::When)) {
      ZARN_ASSIGN_OR_RETURN(Ptr cond, parse_expr_node(p));
      // The operand form is rewritten into the searched form: CASE x WHEN 1 THEN 'a' stores the
      // condition x = 1. The operand is copied for each WHEN, as later branches need it again.
      if (operand) cond = binary(*operand, BinaryOperator::Eq, std::move(cond));
      ZARN_TRY(p.expect(TokenKind::Then));
      ZARN_ASSIGN_OR_RETURN(Ptr result, parse_expr_node(p));
      node.when_then.emplace_back(std::move(*cond), std::move(*result));
    } else if (p.accept(TokenKind::Else)) {
      ZARN_ASSIGN_OR_RETURN(Ptr else_expr, parse_expr_node(p));
      node.else_expr = std::move(else_expr);
      // END must follow directly, so ELSE can only be the last branch, and a WHEN after it is an
      // error.
      ZARN_TRY(p.expect(TokenKind::End));
      break;
    } else {
      ZARN_TRY(p.expect(TokenKind::End));
      break;
    }
  }
  return out;
}

ZARN_COLD_PATH ExprResult parse_cast(SqlParser& p) {
  p.advance();  // CAST
  ZARN_TRY(p.expect(TokenKind::LParen));
  ZARN_ASSIGN_OR_RETURN(Ptr inner, parse_expr_node(p));
  ZARN_TRY(p.expect(TokenKind::As));
  if (!p.at(TokenKind::Identifier))
    return message_error("Expected type name after AS in CAST(), got {}", p.current_token());
  // The lookup gives no value for a name it does not know. Both error messages quote the current
  // token, so the cursor moves on only after the type has been accepted.
  const std::optional<DataType> type = cast_type_name(p.current_token().text);
  if (!type) return parse_error(format("Unknown type name '{}' in CAST()", p.current_token().text));
  p.advance();
  // The CAST is always closed by its parenthesis.
  ZARN_TRY(p.expect(TokenKind::RParen));
  return make(E::Cast{std::move(inner), *type});
}

ZARN_COLD_PATH ExprResult parse_array_literal(SqlParser& p) {
  p.advance();  // [
  std::vector<double> values;
  while (true) {
    bool minus = false, sign = false;
    if (p.at(TokenKind::Plus) || p.at(TokenKind::Minus)) {
      minus = p.at(TokenKind::Minus);
      sign = true;
      p.advance();
    }
    // A sign that was already read demands a number, so [1, -] falls through to the error below.
    // End of input is caught here so that the missing bracket is what gets reported.
    if (!sign && (p.at(TokenKind::RBracket) || p.at(TokenKind::Eof))) {
      ZARN_TRY(p.expect(TokenKind::RBracket));
      return make(E::ArrayLiteral{std::move(values)});
    }
    const Token& t = p.current_token();
    double v;
    if (t.kind == TokenKind::IntLit) v = double(t.int_value);
    else if (t.kind == TokenKind::FloatLit) v = t.float_value;
    else return message_error("Array literal must contain numbers, got {}", t);
    p.advance();
    values.push_back(minus ? -v : v);
    p.accept(TokenKind::Comma);
  }
}

// Starts after the opening parenthesis, which both of its callers have consumed. Without an
// argument the query stays unset, which is distinct from an empty string.
ZARN_COLD_PATH ExprResult parse_fts_score_call(SqlParser& p) {
  std::optional<std::string> query;
  if (!p.at(TokenKind::RParen)) {
    if (!p.at(TokenKind::StringLit))
      return message_error("FTS_SCORE() accepts no argument or one string literal, got {}", p.current_token());
    query = p.current_token().text;
    p.advance();
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  return make(E::FtsScore{std::move(query)});
}

ZARN_COLD_PATH ExprResult parse_match_call(SqlParser& p, bool fuzzy) {
  p.advance();  // (
  if (!p.at(TokenKind::StringLit))
    return message_error("MATCH() requires a string literal, got {}", p.current_token());
  std::string query = p.current_token().text;
  p.advance();
  ZARN_TRY(p.expect(TokenKind::RParen));
  return make(E::FtsMatch{std::move(query), fuzzy});
}

ZARN_COLD_PATH ExprResult parse_literal_primary(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Value v, parse_literal_value(p));
  return make(E::Literal{std::move(v)});
}

// COUNT, SUM, AVG, MIN, MAX (keywords) as calls, with an optional OVER.
ZARN_COLD_PATH ExprResult parse_aggregate_call(SqlParser& p) {
  // The name is derived from the token kind and not from the query's text, so Sum(x) and SUM(x)
  // both produce the call name in lower case. Ordinary function names keep the spelling of the
  // query.
  std::string name = ascii_lower(token_kind_name(p.current_token().kind));
  p.advance();
  ZARN_ASSIGN_OR_RETURN(Ptr call, parse_call_arguments(p, std::move(name)));
  return parse_over_clause(p, std::move(call));
}

ZARN_COLD_PATH ExprResult parse_exists(SqlParser& p) {
  p.advance();
  ZARN_TRY(p.expect(TokenKind::LParen));
  if (!p.at(TokenKind::Select)) return parse_error("EXISTS requires a SELECT subquery");
  ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> stmt, parse_select(p, true));
  ZARN_TRY(p.expect(TokenKind::RParen));
  return make(E::ExistsSubquery{std::move(stmt)});
}

// Starts at SELECT, with the parenthesis already consumed by parse_parenthesized, and reads the
// matching closing one itself.
ZARN_COLD_PATH ExprResult parse_scalar_subquery(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> stmt, parse_select(p, true));
  ZARN_TRY(p.expect(TokenKind::RParen));
  return make(E::ScalarSubquery{std::move(stmt)});
}

ExprResult parse_parenthesized(SqlParser& p) {
  p.advance();  // (
  if (p.at(TokenKind::Select)) return parse_scalar_subquery(p);
  ZARN_ASSIGN_OR_RETURN(Ptr inner, parse_expr_node(p));
  ZARN_TRY(p.expect(TokenKind::RParen));
  // The parentheses remain in the tree as a node. For the predicate tails, (a) is therefore not a
  // Column, and (a) IN (1, 2) takes the route for general expressions.
  return make(E::Paren{std::move(inner)});
}

// Joins all parts into a single name, so a.b.c is one Column named "a.b.c". Which part is a table
// and which a column is not decided here.
ZARN_COLD_PATH ExprResult parse_dotted_column(SqlParser& p) {
  std::string name = p.current_token().text;
  p.advance();
  while (p.at(TokenKind::Dot)) {
    p.advance();
    if (!p.at(TokenKind::Identifier)) return parse_error("Expected identifier after '.'");
    name += ".";
    name += p.current_token().text;
    p.advance();
  }
  return make(E::Column{std::move(name)});
}

ExprResult parse_identifier_primary(SqlParser& p) {
  const Token& t = p.current_token();
  // Names with a special meaning are tested only when a parenthesis follows, so a column called
  // match or fts_score still works as a column.
  if (!p.peek().is(TokenKind::LParen)) return parse_dotted_column(p);
  if (iequals_ascii(t.text, "MATCH") || iequals_ascii(t.text, "FUZZY_MATCH")) {
    // Tells the two names apart by length: MATCH has 5 characters and FUZZY_MATCH has 11. It must
    // be read before advance() moves on from the name.
    const bool fuzzy = t.text.size() > 5;
    p.advance();
    return parse_match_call(p, fuzzy);
  }
  if (iequals_ascii(t.text, "FTS_SCORE")) {
    p.advance();
    p.advance();  // (
    return parse_fts_score_call(p);
  }
  std::string name = t.text;
  p.advance();
  ZARN_ASSIGN_OR_RETURN(Ptr call, parse_call_arguments(p, std::move(name)));
  return parse_over_clause(p, std::move(call));
}

}  // namespace

ExprResult parse_primary_node(SqlParser& p) {
  const Token& t = p.current_token();
  switch (t.kind) {
    case TokenKind::Null:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::StringLit:
    case TokenKind::IntLit:
    case TokenKind::FloatLit:
      return parse_literal_primary(p);
    case TokenKind::Count:
    case TokenKind::Sum:
    case TokenKind::Avg:
    case TokenKind::Min:
    case TokenKind::Max:
      return parse_aggregate_call(p);
    case TokenKind::If:
    case TokenKind::Replace: {
      // Read before advance(), since t refers to the parser's current token. IF and REPLACE are
      // keywords with their own token kinds, so their names are supplied here, and no OVER clause
      // is looked for.
      const bool is_if = t.kind == TokenKind::If;
      p.advance();
      return parse_call_arguments(p, is_if ? "if" : "replace");
    }
    case TokenKind::Exists:
      return parse_exists(p);
    case TokenKind::Cast:
      return parse_cast(p);
    case TokenKind::Case:
      return parse_case(p);
    case TokenKind::Variable: {
      Ptr v = make(E::Variable{t.text});
      p.advance();
      return v;
    }
    case TokenKind::LParen:
      return parse_parenthesized(p);
    case TokenKind::LBracket:
      return parse_array_literal(p);
    case TokenKind::Identifier:
      return parse_identifier_primary(p);
    default:
      return message_error("Unexpected token in expression: {}", t);
  }
}

namespace {

ZARN_COLD_PATH ExprResult parse_explode_rename(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Ptr inner, parse_expr_node(p));
  std::vector<std::string> names;
  while (p.accept(TokenKind::Comma)) {
    if (!p.at(TokenKind::StringLit))
      return message_error("explode_rename: column names must be string literals, got {}", p.current_token());
    names.push_back(p.current_token().text);
    p.advance();
  }
  // Checked before the closing parenthesis, so EXPLODE_RENAME(m, 'k') reports the missing name.
  // EXPLODE_RENAME(m, 'k', 'v') passes with two names.
  if (names.size() < 2) return parse_error("explode_rename: requires at least 2 column name arguments");
  ZARN_TRY(p.expect(TokenKind::RParen));
  return make(E::ExplodeRename{std::move(inner), std::move(names)});
}

ZARN_COLD_PATH ExprResult parse_array_indexes(SqlParser& p, Ptr node) {
  while (p.accept(TokenKind::LBracket)) {
    ZARN_ASSIGN_OR_RETURN(Ptr index, parse_expr_node(p));
    ZARN_TRY(p.expect(TokenKind::RBracket));
    // Each index wraps what was built so far: f(x)[1][2] becomes the index 2 applied to f(x)[1].
    node = make(E::ArrayIndex{std::move(node), std::move(index)});
  }
  return node;
}

}  // namespace

// The cursor must be on the opening parenthesis, with the name already consumed. Three names have
// argument rules of their own and branch off first, compared without regard to case; the rest get
// a Function node holding a plain expression list.
ExprResult parse_call_arguments(SqlParser& p, std::string name) {
  ZARN_TRY(p.expect(TokenKind::LParen));
  if (iequals_ascii(name, "EXPLODE_RENAME")) return parse_explode_rename(p);
  if (iequals_ascii(name, "TOPK_DISTANCE")) return parse_topk_distance_arguments(p);
  if (iequals_ascii(name, "FTS_SCORE")) return parse_fts_score_call(p);
  const bool is_count = iequals_ascii(name, "COUNT");
  if (is_count && p.at(TokenKind::Star)) {
    p.advance();
    ZARN_TRY(p.expect(TokenKind::RParen));
    // COUNT(*) is stored as a call without arguments; the star itself leaves no trace in the node.
    return make(E::Function{std::move(name), {}});
  }
  if (p.at(TokenKind::Distinct)) {
    // COUNT, SUM, AVG, MIN and MAX take DISTINCT: the call is named
    // "<FUNC>_DISTINCT".
    bool takes_distinct = false;
    for (std::string_view f : {"COUNT", "SUM", "AVG", "MIN", "MAX"}) takes_distinct = takes_distinct || iequals_ascii(name, f);
    if (!takes_distinct) return parse_error("DISTINCT is only supported for COUNT, SUM, AVG, MIN and MAX");
    p.advance();
    // The name is upper-cased as well, so count(DISTINCT a) and COUNT(DISTINCT a) both become
    // COUNT_DISTINCT with the single argument a.
    name = ascii_upper(name) + "_DISTINCT";
  }
  Ptr call = make(E::Function{std::move(name), {}});
  // Refers into the node that call owns, so call may be moved on only after the last argument has
  // been added.
  auto& args = call->as<E::Function>()->args;
  if (!p.at(TokenKind::RParen)) {
    do {
      ZARN_ASSIGN_OR_RETURN(Ptr arg, parse_expr_node(p));
      args.push_back(std::move(*arg));
    } while (p.accept(TokenKind::Comma));
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  if (p.at(TokenKind::LBracket)) return parse_array_indexes(p, std::move(call));
  return call;
}

// Starts after the opening parenthesis, so both the expression parser and the FROM parser can use
// it once they have consumed it. The arguments have a fixed order: column, array, k, metric, as in
// TOPK_DISTANCE(v, [0.1, 0.2], 10, 'l2').
ExprResult parse_topk_distance_arguments(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(std::string col, expect_identifier(p));
  ZARN_TRY(p.expect(TokenKind::Comma));
  ZARN_ASSIGN_OR_RETURN(Ptr query, parse_expr_node(p));
  // The vector is parsed as a general expression and then checked, so only a bare array literal
  // passes. In parentheses it would be a Paren node and be rejected.
  auto* array = query->as<E::ArrayLiteral>();
  if (!array) return parse_error("topk_distance: second argument must be an array literal [f1, f2, ...]");
  ZARN_TRY(p.expect(TokenKind::Comma));
  if (!p.at(TokenKind::IntLit))
    return message_error("topk_distance: third argument must be integer k, got {}", p.current_token());
  const uint64_t k = uint64_t(p.current_token().int_value);
  p.advance();
  ZARN_TRY(p.expect(TokenKind::Comma));
  if (!p.at(TokenKind::StringLit))
    return message_error("topk_distance: fourth argument must be a metric string, got {}", p.current_token());
  std::string metric = p.current_token().text;
  p.advance();
  ZARN_TRY(p.expect(TokenKind::RParen));
  return make(E::TopkDistance{std::move(col), std::move(array->values), k, std::move(metric)});
}

// ---------------------------------------------------------------------------
// Shared token routines.

Result<std::string> expect_identifier(SqlParser& p) {
  if (!p.at(TokenKind::Identifier)) return p.syntax_error(p.current_position(), "Expected identifier");
  std::string name = p.current_token().text;
  p.advance();
  return name;
}

// Reads at most two parts: in a.b.c the second dot stays unread for the caller. Once a dot has
// been consumed, an identifier must follow.
Result<std::string> parse_qualified_table_name(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
  if (p.accept(TokenKind::Dot)) {
    ZARN_ASSIGN_OR_RETURN(std::string second, expect_identifier(p));
    name += ".";
    name += second;
  }
  return name;
}

// Unlike parse_qualified_table_name, this takes any number of dotted parts and returns the text
// alone, not a Column node.
Result<std::string> parse_column_name(SqlParser& p) {
  if (!p.at(TokenKind::Identifier)) return parse_error("Expected column identifier");
  std::string name = p.current_token().text;
  p.advance();
  while (p.accept(TokenKind::Dot)) {
    if (!p.at(TokenKind::Identifier)) return parse_error("Expected identifier after '.'");
    name += ".";
    name += p.current_token().text;
    p.advance();
  }
  return name;
}

Result<Assignments> parse_assignment_list(SqlParser& p) {
  Assignments out;
  do {
    ZARN_ASSIGN_OR_RETURN(std::string column, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::Eq));
    // The value is a full expression, which ends at a comma because no operator level consumes
    // one. In a = 1, b = c + 2 this gives two assignments, kept in the order written.
    ZARN_ASSIGN_OR_RETURN(E value, parse_expr(p));
    out.emplace_back(std::move(column), std::move(value));
  } while (p.accept(TokenKind::Comma));
  return out;
}

// Yields values rather than expression nodes, so a minus is folded into the number here: -5 is the
// value -5, where parse_unary_node would build a Minus node. On success the cursor is just past
// the literal.
Result<Value> parse_literal_value(SqlParser& p) {
  const Token& t = p.current_token();
  switch (t.kind) {
    case TokenKind::Null: p.advance(); return Value::null();
    case TokenKind::True: p.advance(); return Value::boolean(true);
    case TokenKind::False: p.advance(); return Value::boolean(false);
    case TokenKind::StringLit: {
      Value v = Value::string(t.text);
      p.advance();
      return v;
    }
    case TokenKind::IntLit: {
      // 2^63 without the minus that makes it the smallest Int64.
      if (t.int_value < 0) return message_error("Invalid number: {}", t);
      Value v = Value::int64(t.int_value);
      p.advance();
      return v;
    }
    case TokenKind::FloatLit: {
      Value v = Value::float64(t.float_value);
      p.advance();
      return v;
    }
    case TokenKind::Minus: {
      p.advance();
      const Token& n = p.current_token();
      Value v;
      // Literals are never negative but the smallest Int64's magnitude, which
      // stands for that Int64.
      if (n.kind == TokenKind::IntLit) v = Value::int64(n.int_value < 0 ? n.int_value : -n.int_value);
      else if (n.kind == TokenKind::FloatLit) v = Value::float64(-n.float_value);
      else return message_error("Expected number after '-', got {}", n);
      p.advance();
      return v;
    }
    // A vector becomes a binary value of 32-bit floats, four bytes each with the lowest byte
    // first. The list [1] has the bit pattern 0x3F800000 and is stored as the bytes 00 00 80 3F.
    // An empty list gives an empty binary value, and end of input ends the loop through the number
    // check.
    case TokenKind::LBracket: {
      p.advance();
      Value::Bytes bytes;
      while (!p.accept(TokenKind::RBracket)) {
        const bool minus = p.accept(TokenKind::Minus);
        const Token& n = p.current_token();
        double d;
        if (n.kind == TokenKind::IntLit) d = double(n.int_value);
        else if (n.kind == TokenKind::FloatLit) d = n.float_value;
        else return message_error("Expected number in array literal, got {}", n);
        p.advance();
        float f = float(minus ? -d : d);
        uint32_t bits;
        // Copies the bit pattern because reading a float through an integer pointer is undefined
        // in C++. The shifts below then fix the byte order whatever the machine's own order is.
        std::memcpy(&bits, &f, 4);
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(bits >> (8 * i)));
        p.accept(TokenKind::Comma);
      }
      return Value::binary(std::move(bytes));
    }
    default:
      return message_error("Expected literal value, got {}", t);
  }
}

// At least one name is required and a trailing comma is an error, because an identifier must
// follow each comma. Callers can therefore count on a list that is not empty.
Result<std::vector<std::string>> parse_identifier_list(SqlParser& p) {
  std::vector<std::string> out;
  do {
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    out.push_back(std::move(name));
  } while (p.accept(TokenKind::Comma));
  return out;
}

// Shared with the FROM parser, which stores table function options as text and converts float
// tokens through this.
std::string plain_float_text(double v) { return format("{}", v); }

}  // namespace zarn::sql

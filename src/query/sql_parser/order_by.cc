// ORDER BY lists, OVER clauses and window frame bounds.
#include "query/sql_parser/expr_text.h"
#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

using E = SqlExpr;

namespace {

// COUNT(*), SUM(x), COUNT(DISTINCT x) -> COUNT(x): the label an aggregate
// output column carries.
Result<std::string> parse_aggregate_label(SqlParser& p) {
  // The label is built from the token kind's name and not from the typed text, so sum(x) and
  // SUM(x) both give SUM(x).
  std::string label(token_kind_name(p.current_token().kind));
  label = ascii_upper(label);
  p.advance();
  std::string inner;
  if (p.at(TokenKind::LParen)) {
    // The position of the opening parenthesis is kept, so an unclosed one is reported where it
    // starts and not at the end of the input.
    const size_t open = p.current_position();
    p.advance();
    int depth = 1;
    // The loop leaves on Eof by returning. It has to, because advance() stays on the final Eof and
    // depth would never reach 0.
    while (depth > 0) {
      const Token& t = p.current_token();
      switch (t.kind) {
        case TokenKind::Eof:
          return p.syntax_error(open, "Unclosed parenthesis in ORDER BY aggregate");
        case TokenKind::Star: inner += "*"; break;
        case TokenKind::Comma: inner += ","; break;
        case TokenKind::LParen:
          inner += "(";
          ++depth;
          break;
        // The parenthesis that closes the call is not copied, since the return adds its own pair.
        // SUM((a)) collects (a) and yields SUM((a)).
        case TokenKind::RParen:
          if (--depth > 0) inner += ")";
          break;
        case TokenKind::Identifier: inner += t.text; break;
        default: break;
      }
      p.advance();
    }
  }
  return label + "(" + inner + ")";
}

// One key, or nothing when the current token starts none.
Result<std::optional<OrderByClause>> parse_order_key(SqlParser& p) {
  using R = std::optional<OrderByClause>;
  OrderByClause key;
  switch (p.current_token().kind) {
    // An expression key is stored twice: its text as the column and the tree itself in expr. The
    // text is taken first, because the next step moves the node away.
    case TokenKind::LParen:
    case TokenKind::Minus:
    case TokenKind::LBracket:
    case TokenKind::FloatLit: {
      ZARN_ASSIGN_OR_RETURN(E::Ptr expr, parse_expr_node(p));
      key.column = expr_text(*expr);
      key.expr.emplace(std::move(*expr));
      return R(std::move(key));
    }
    case TokenKind::Identifier:
      // One token of lookahead tells a function call from a column. A plain column fills only the
      // name and leaves expr empty.
      if (p.peek(1).is(TokenKind::LParen)) {
        ZARN_ASSIGN_OR_RETURN(E::Ptr expr, parse_expr_node(p));
        key.column = expr_text(*expr);
        key.expr.emplace(std::move(*expr));
      } else {
        ZARN_ASSIGN_OR_RETURN(key.column, parse_column_name(p));
      }
      return R(std::move(key));
    // An integer key is kept as its decimal text with no expression, so ORDER BY 2 gives the
    // column "2".
    case TokenKind::IntLit:
      key.column = std::to_string(p.current_token().int_value);
      p.advance();
      return R(std::move(key));
    case TokenKind::Count:
    case TokenKind::Sum:
    case TokenKind::Avg:
    case TokenKind::Min:
    case TokenKind::Max: {
      ZARN_ASSIGN_OR_RETURN(key.column, parse_aggregate_label(p));
      return R(std::move(key));
    }
    // Nothing has been consumed here, so the caller finds the cursor still on the token that ended
    // the list.
    default:
      return R();
  }
}

}  // namespace

Result<std::vector<OrderByClause>> parse_order_by_list(SqlParser& p) {
  std::vector<OrderByClause> out;
  while (true) {
    ZARN_ASSIGN_OR_RETURN(std::optional<OrderByClause> key, parse_order_key(p));
    // This ends an empty list as well as one with a trailing comma; neither is an error here.
    if (!key) return out;
    // Without ASC or DESC the clause keeps its initial direction.
    if (p.at(TokenKind::Asc) || p.at(TokenKind::Desc)) {
      key->descending = p.at(TokenKind::Desc);
      p.advance();
    }
    if (p.accept(TokenKind::Nulls)) {
      if (p.accept(TokenKind::First)) key->nulls_first = true;
      else if (p.accept(TokenKind::Last)) key->nulls_first = false;
    }
    out.push_back(std::move(*key));
    if (!p.accept(TokenKind::Comma)) return out;
  }
}

ExprResult parse_over_clause(SqlParser& p, SqlExpr::Ptr call) {
  // A call without OVER goes back unchanged, so callers need not look ahead first.
  if (!p.at(TokenKind::Over)) return call;
  auto* fn = call->as<E::Function>();
  if (!fn) return parse_error("OVER must follow a function call");
  // parse_aggregate_item spells a DISTINCT aggregate as a name with this suffix, for example
  // COUNT_DISTINCT, so the name is what reveals it.
  if (fn->name.ends_with("_DISTINCT")) return parse_error("DISTINCT is not supported in window functions");
  p.advance();
  ZARN_TRY(p.expect(TokenKind::LParen));
  // The arguments move out of the old call node, which is not used again. The name is upper-cased
  // into the new one.
  auto out = SqlExpr::Ptr::make(E::Window{ascii_upper(fn->name), std::move(fn->args), {}, {}, std::nullopt});
  auto& w = *out->as<E::Window>();
  if (p.accept(TokenKind::Partition)) {
    ZARN_TRY(p.expect(TokenKind::By));
    ZARN_ASSIGN_OR_RETURN(w.partition_by, parse_column_ref_list(p));
  }
  if (p.accept(TokenKind::Order)) {
    ZARN_TRY(p.expect(TokenKind::By));
    ZARN_ASSIGN_OR_RETURN(w.order_by, parse_order_by_list(p));
  }
  // Without ROWS or RANGE the window's frame stays nullopt, which keeps "no frame written" apart
  // from a frame that was spelt out.
  if (p.at_word("ROWS") || p.at_word("RANGE")) {
    WindowFrame frame;
    // Must be read before advance(), while the ROWS or RANGE word is still current.
    frame.rows = p.at_word("ROWS");
    p.advance();
    if (p.accept(TokenKind::Between)) {
      ZARN_ASSIGN_OR_RETURN(frame.start, parse_window_bound(p));
      ZARN_TRY(p.expect(TokenKind::And));
      ZARN_ASSIGN_OR_RETURN(frame.end, parse_window_bound(p));
    } else {
      // The short form names only the start, and the end is the current row: ROWS 2 PRECEDING runs
      // from Preceding{2} to CurrentRow.
      ZARN_ASSIGN_OR_RETURN(frame.start, parse_window_bound(p));
      frame.end = WindowFrameBound{WindowFrameBound::CurrentRow{}};
    }
    w.frame = std::move(frame);
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  return out;
}

Result<WindowFrameBound> parse_window_bound(SqlParser& p) {
  using B = WindowFrameBound;
  // The words of a bound are matched by their text, as they have no token kinds of their own here.
  if (p.at_word("CURRENT")) {
    p.advance();
    if (!p.at_word("ROW"))
      return parse_error(format("Expected ROW after CURRENT, got {}", p.current_token().debug_text()));
    p.advance();
    return B{B::CurrentRow{}};
  }
  if (p.at_word("UNBOUNDED")) {
    p.advance();
    if (!p.at(TokenKind::Identifier))
      return parse_error(format("Expected PRECEDING or FOLLOWING after UNBOUNDED, got {}", p.current_token().debug_text()));
    // The word is copied before the cursor moves on, so the error below can still quote it.
    const std::string word = ascii_lower(p.current_token().text);
    p.advance();
    if (word == "preceding") return B{B::UnboundedPreceding{}};
    if (word == "following") return B{B::UnboundedFollowing{}};
    return parse_error(format("Expected PRECEDING or FOLLOWING after UNBOUNDED, got {}", word));
  }
  int64_t offset = 0;
  if (p.at(TokenKind::IntLit)) {
    offset = p.current_token().int_value;
    p.advance();
  } else if (p.accept(TokenKind::Minus)) {
    if (!p.at(TokenKind::IntLit))
      return parse_error(format("Expected a number after '-' in window frame bound, got {}", p.current_token().debug_text()));
    // The sign stays in the offset, so -2 FOLLOWING becomes Following{-2}.
    offset = -p.current_token().int_value;
    p.advance();
  }
  const Token& t = p.current_token();
  if (t.kind != TokenKind::Identifier)
    return parse_error(format("Expected PRECEDING or FOLLOWING in window frame bound, got {}", t.debug_text()));
  // PRECEDING and FOLLOWING are compared in lower case, so any ASCII letter case matches. Another
  // word is not consumed and is quoted in the error.
  const std::string word = ascii_lower(t.text);
  if (word == "preceding" || word == "following") {
    p.advance();
    if (word == "preceding") return B{B::Preceding{offset}};
    return B{B::Following{offset}};
  }
  return parse_error(format("Expected PRECEDING or FOLLOWING in window frame bound, got {}", word));
}

}  // namespace zarn::sql

// FROM sources, joins and LATERAL VIEW sources of a SELECT body.
#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

using E = SqlExpr;
using F = FromItem;
using FromBox = Box<FromItem>;
using FromResult = Result<FromBox>;

namespace {

// Cross joins and lateral views have no ON clause. They carry this constant instead, so that each
// entry in the join list has a condition.
E true_literal() { return E::Literal{Value::boolean(true)}; }

// A word that looks like a misspelt clause keyword is never taken as an alias.
bool looks_like_clause_keyword(const Token& t) {
  // The byte length is a cheap first test, since a text under 4 bytes cannot hold 4 code points.
  // The second test counts characters, so a two-character word of 6 bytes passes the first test
  // but not this one and remains usable as an alias.
  return t.text.size() >= 4 && utf8_code_points(t.text).size() >= 4 && is_misspelt_clause_keyword(t.text);
}

// The caller's message is used only when neither AS nor a word is present. An AS without an
// identifier after it gets the error of expect_identifier instead.
Result<std::string> required_alias(SqlParser& p, std::string_view missing) {
  if (p.accept(TokenKind::As)) return expect_identifier(p);
  if (p.at(TokenKind::Identifier)) return expect_identifier(p);
  return parse_error(missing);
}

// After AS the alias is mandatory and any identifier will do. Without AS, a word that resembles a
// clause keyword stays unread, so that the caller can report it rather than have it vanish as an
// alias.
Result<std::optional<std::string>> optional_alias(SqlParser& p) {
  if (p.accept(TokenKind::As)) {
    ZARN_ASSIGN_OR_RETURN(std::string alias, expect_identifier(p));
    return std::optional<std::string>(std::move(alias));
  }
  if (p.at(TokenKind::Identifier) && !looks_like_clause_keyword(p.current_token())) {
    std::string alias = p.current_token().text;
    p.advance();
    return std::optional<std::string>(std::move(alias));
  }
  return std::optional<std::string>();
}

std::optional<std::string> table_alias(SqlParser& p, bool after_join) {
  const Token& t = p.current_token();
  if (t.kind != TokenKind::Identifier) return std::nullopt;
  // These words arrive as ordinary identifiers. In FROM t LATERAL VIEW ... the word must stay
  // unread, or it would become the alias of t and the loop in parse_from_and_joins would not find
  // its start.
  if (!after_join && (t.is_word("SORT") || t.is_word("LATERAL") || t.is_word("DISTRIBUTE") ||
                      looks_like_clause_keyword(t)))
    return std::nullopt;
  std::string alias = t.text;
  p.advance();
  return alias;
}

bool is_table_function(std::string_view upper) {
  return upper == "READ_CSV" || upper == "READ_JSON" || upper == "READ_PARQUET";
}

// The cursor is on the opening parenthesis, and func is the upper-cased name. The path comes
// first, followed by any number of key = value options.
FromResult parse_table_function(SqlParser& p, std::string func) {
  p.advance();  // (
  if (!p.at(TokenKind::StringLit))
    return parse_error(format("Expected file path string in {}(), got {}", func, p.current_token().debug_text()));
  std::string file = p.current_token().text;
  p.advance();
  TextPairs options;
  while (p.accept(TokenKind::Comma)) {
    ZARN_ASSIGN_OR_RETURN(std::string key, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::Eq));
    const Token& t = p.current_token();
    std::string value;
    // All values are kept as text, whatever their token: header = TRUE gives "true" and skip = 10
    // gives "10". They are copied out before advance(), since t refers to the current token.
    switch (t.kind) {
      case TokenKind::True: value = "true"; break;
      case TokenKind::False: value = "false"; break;
      case TokenKind::Identifier:
      case TokenKind::StringLit: value = t.text; break;
      case TokenKind::IntLit: value = std::to_string(t.int_value); break;
      case TokenKind::FloatLit: value = plain_float_text(t.float_value); break;
      default: return parse_error(format("Expected option value, got {}", t.debug_text()));
    }
    p.advance();
    // Keys are lower-cased while values keep their spelling. Pairs are appended in the order
    // written, and a repeated key is stored again rather than merged.
    options.emplace_back(unicode_lower(key), std::move(value));
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  ZARN_ASSIGN_OR_RETURN(auto alias, optional_alias(p));
  return FromBox::make(F::TableFunction{std::move(func), std::move(file), std::move(options), std::move(alias)});
}

// name or name.name; a dot without a following identifier is dropped.
std::string qualified_tail(SqlParser& p, std::string name) {
  if (p.accept(TokenKind::Dot) && p.at(TokenKind::Identifier)) {
    name += ".";
    name += p.current_token().text;
    p.advance();
  }
  return name;
}

FromResult parse_from_source(SqlParser& p) {
  const Token& t = p.current_token();
  if (t.kind == TokenKind::LParen) {
    p.advance();
    // A derived table may carry its own WITH definitions.
    auto query = [&]() -> StatementResult {
      if (p.at(TokenKind::With)) return parse_statement_node(p);
      if (!p.at(TokenKind::Select)) return p.syntax_error(p.current_position(), "Expected SELECT after FROM (");
      ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> first, parse_select(p, false));
      // A derived table in FROM may be a set operation, so the first SELECT is passed on as the
      // start of such a chain.
      return parse_set_operation_chain(p, std::move(first));
    };
    ZARN_ASSIGN_OR_RETURN(SqlStatement::Ptr stmt, query());
    ZARN_TRY(p.expect(TokenKind::RParen));
    ZARN_ASSIGN_OR_RETURN(std::string alias, required_alias(p, "Derived table in FROM requires an alias"));
    return FromBox::make(F::Subquery{std::move(stmt), std::move(alias)});
  }
  if (t.kind == TokenKind::Identifier) {
    std::string name = t.text;
    p.advance();
    // Used for matching only, so a plain table keeps the spelling of the query. The special names
    // also need a following parenthesis, and a table that is simply called read_csv is read as a
    // table.
    const std::string upper = unicode_upper(name);
    if (p.at(TokenKind::LParen) && is_table_function(upper)) return parse_table_function(p, upper);
    if (p.at(TokenKind::LParen) && upper == "TOPK_DISTANCE") {
      p.advance();
      ZARN_ASSIGN_OR_RETURN(E::Ptr topk, parse_topk_distance_arguments(p));
      ZARN_ASSIGN_OR_RETURN(auto alias, optional_alias(p));
      // Refers into the node owned by topk, which lives until the return. The fields are moved
      // from the expression form of the call into its FROM form, which adds the alias.
      auto& n = *topk->as<E::TopkDistance>();
      return FromBox::make(F::TopkDistance{std::move(n.col), std::move(n.query), n.k, std::move(n.metric), std::move(alias)});
    }
    name = qualified_tail(p, std::move(name));
    return FromBox::make(F::Table{std::move(name), table_alias(p, false)});
  }
  if (t.kind == TokenKind::StringLit) {
    std::string file = t.text;
    p.advance();
    ZARN_ASSIGN_OR_RETURN(auto alias, optional_alias(p));
    return FromBox::make(F::DirectFile{std::move(file), std::move(alias)});
  }
  return parse_error("Expected table name after FROM");
}

// Reads the right side of each join, including the sources after a comma in FROM a, b. It
// resembles parse_from_source but has no TOPK_DISTANCE form, and its SELECT is not passed to
// parse_set_operation_chain.
FromResult parse_join_source(SqlParser& p) {
  const Token& t = p.current_token();
  if (t.kind == TokenKind::LParen) {
    p.advance();
    auto query = [&]() -> StatementResult {
      if (p.at(TokenKind::With)) return parse_statement_node(p);
      if (!p.at(TokenKind::Select)) return parse_error("Expected SELECT inside JOIN subquery parentheses");
      ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> select, parse_select(p, true));
      // The SELECT is moved out of its box and wrapped as a statement, the type that a Subquery
      // source holds in either branch.
      return SqlStatement::Ptr::make(std::move(*select));
    };
    ZARN_ASSIGN_OR_RETURN(SqlStatement::Ptr stmt, query());
    ZARN_TRY(p.expect(TokenKind::RParen));
    ZARN_ASSIGN_OR_RETURN(std::string alias, required_alias(p, "JOIN subquery requires an alias"));
    return FromBox::make(F::Subquery{std::move(stmt), std::move(alias)});
  }
  if (t.kind == TokenKind::Identifier) {
    std::string name = t.text;
    p.advance();
    const std::string upper = unicode_upper(name);
    if (p.at(TokenKind::LParen) && is_table_function(upper)) return parse_table_function(p, upper);
    name = qualified_tail(p, std::move(name));
    return FromBox::make(F::Table{std::move(name), table_alias(p, true)});
  }
  if (t.kind == TokenKind::StringLit) {
    std::string file = t.text;
    p.advance();
    ZARN_ASSIGN_OR_RETURN(auto alias, optional_alias(p));
    return FromBox::make(F::DirectFile{std::move(file), std::move(alias)});
  }
  return parse_error("Expected table name after JOIN");
}

// The join keyword(s) at the cursor, consumed; nothing when no join starts.
Result<std::optional<JoinType>> parse_join_keyword(SqlParser& p) {
  using R = std::optional<JoinType>;
  // There are three outcomes: a join type, an empty optional with the cursor unmoved when no join
  // starts here, or an error when a keyword such as INNER is not followed by JOIN.
  switch (p.current_token().kind) {
    case TokenKind::Join:
      p.advance();
      return R(JoinType::Inner);
    case TokenKind::Inner:
      p.advance();
      ZARN_TRY(p.expect(TokenKind::Join));
      return R(JoinType::Inner);
    case TokenKind::Left: {
      p.advance();
      JoinType type = JoinType::Left;
      // ANTI and SEMI are looked for only when OUTER is absent, so LEFT OUTER ANTI JOIN fails at
      // the JOIN check. Both are plain words without a token kind, hence the comparison by text.
      if (!p.accept(TokenKind::Outer)) {
        if (p.at_word("ANTI")) type = JoinType::Anti;
        else if (p.at_word("SEMI")) type = JoinType::Semi;
        if (type != JoinType::Left) p.advance();
      }
      ZARN_TRY(p.expect(TokenKind::Join));
      return R(type);
    }
    case TokenKind::Right:
    case TokenKind::Full: {
      const JoinType type = p.at(TokenKind::Right) ? JoinType::Right : JoinType::Full;
      p.advance();
      p.accept(TokenKind::Outer);
      ZARN_TRY(p.expect(TokenKind::Join));
      return R(type);
    }
    case TokenKind::Cross:
      p.advance();
      ZARN_TRY(p.expect(TokenKind::Join));
      return R(JoinType::Cross);
    case TokenKind::Comma:
      p.advance();
      // A comma between sources means a cross join, so FROM a, b gives the same join type as FROM
      // a CROSS JOIN b.
      return R(JoinType::Cross);
    default:
      return R();
  }
}

// Reads the common end of a lateral view, from the closing parenthesis on: for ) t AS x, y it
// stores t through the reference and returns x and y. The returned list has at least one name.
Result<std::vector<std::string>> parse_lateral_aliases(SqlParser& p, std::string& table_alias_out) {
  ZARN_TRY(p.expect(TokenKind::RParen));
  ZARN_ASSIGN_OR_RETURN(table_alias_out, expect_identifier(p));
  ZARN_TRY(p.expect(TokenKind::As));
  return parse_identifier_list(p);
}

FromResult parse_lateral_view(SqlParser& p) {
  p.advance();  // LATERAL
  ZARN_TRY(p.expect(TokenKind::View));
  const bool outer = p.accept(TokenKind::Outer);
  ZARN_ASSIGN_OR_RETURN(std::string raw_name, expect_identifier(p));
  const std::string name = unicode_upper(raw_name);
  ZARN_TRY(p.expect(TokenKind::LParen));
  std::string table;
  if (name == "EXPLODE" || name == "POSEXPLODE") {
    ZARN_ASSIGN_OR_RETURN(E expr, parse_expr(p));
    ZARN_TRY(p.expect(TokenKind::RParen));
    ZARN_ASSIGN_OR_RETURN(table, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::As));
    ZARN_ASSIGN_OR_RETURN(std::string first, expect_identifier(p));
    // EXPLODE takes one column name, as in EXPLODE(xs) t AS x. POSEXPLODE goes on to require a
    // comma and a second name, as in POSEXPLODE(xs) t AS p, x.
    if (name == "EXPLODE") return FromBox::make(F::LateralExplode{std::move(expr), std::move(table), std::move(first), outer});
    ZARN_TRY(p.expect(TokenKind::Comma));
    ZARN_ASSIGN_OR_RETURN(std::string column, expect_identifier(p));
    return FromBox::make(F::LateralPosExplode{std::move(expr), std::move(table), std::move(first), std::move(column), outer});
  }
  if (name == "STACK") {
    const Token& count = p.current_token();
    if (count.kind != TokenKind::IntLit || count.int_value <= 0)
      return parse_error(format("STACK requires a positive row count, got {}", count.debug_text()));
    // The check above leaves only positive counts, so the conversion to unsigned keeps the value.
    const uint64_t rows = uint64_t(count.int_value);
    p.advance();
    std::vector<E> values;
    while (p.accept(TokenKind::Comma)) {
      ZARN_ASSIGN_OR_RETURN(E v, parse_expr(p));
      values.push_back(std::move(v));
    }
    ZARN_ASSIGN_OR_RETURN(auto aliases, parse_lateral_aliases(p, table));
    uint64_t expected = 0;
    // The number of values must be rows times columns: STACK(2, 1, 'a', 2, 'b') t AS n, s needs 2
    // * 2 = 4. A wrapped product could match by accident, as 4611686018427387904 rows with 4
    // aliases would wrap to 0 and accept an empty list. The maximum stands in for it, a size the
    // vector cannot reach.
    if (__builtin_mul_overflow(rows, uint64_t(aliases.size()), &expected)) expected = UINT64_MAX;
    if (values.size() != expected) return parse_error(format("STACK expected {} values, got {}", expected, values.size()));
    return FromBox::make(F::LateralStack{rows, std::move(values), std::move(table), std::move(aliases)});
  }
  if (name == "INLINE") {
    ZARN_ASSIGN_OR_RETURN(E arg, parse_expr(p));
    const auto* array = arg.as<E::Function>();
    const E::Function* strukt = nullptr;
    // Exactly one struct is accepted, because the result below is built as a single row.
    if (array && iequals_ascii(array->name, "ARRAY") && array->args.size() == 1) {
      strukt = array->args[0].as<E::Function>();
      if (strukt && !iequals_ascii(strukt->name, "NAMED_STRUCT")) strukt = nullptr;
    }
    if (!strukt) return parse_error("INLINE currently requires ARRAY(NAMED_STRUCT(...))");
    std::vector<E> values;
    // The arguments alternate between field name and value, so the values sit at the odd
    // positions. NAMED_STRUCT('a', 1, 'b', 2) gives 1 and 2, and the column names come from the
    // alias list instead.
    for (size_t i = 1; i < strukt->args.size(); i += 2) values.push_back(strukt->args[i]);
    ZARN_ASSIGN_OR_RETURN(auto aliases, parse_lateral_aliases(p, table));
    if (values.size() != aliases.size()) return parse_error("INLINE struct field/alias count mismatch");
    return FromBox::make(F::LateralStack{1, std::move(values), std::move(table), std::move(aliases)});
  }
  if (name == "JSON_TUPLE") {
    ZARN_ASSIGN_OR_RETURN(E json, parse_expr(p));
    std::vector<E> values;
    while (p.accept(TokenKind::Comma)) {
      ZARN_ASSIGN_OR_RETURN(E key, parse_expr(p));
      const auto* lit = key.as<E::Literal>();
      if (!lit || lit->value.kind() != data::ValueKind::String)
        return parse_error("JSON_TUPLE keys must be string literals");
      std::vector<E> args;
      args.push_back(json);
      // Each key becomes its own lookup on a copy of the JSON expression: JSON_TUPLE(j, 'a', 'b')
      // turns into GET_JSON_OBJECT(j, '$.a') and GET_JSON_OBJECT(j, '$.b'), side by side in one
      // row.
      args.push_back(E::Literal{Value::string("$." + lit->value.as_string())});
      values.push_back(E::Function{"GET_JSON_OBJECT", std::move(args)});
    }
    ZARN_ASSIGN_OR_RETURN(auto aliases, parse_lateral_aliases(p, table));
    // Also rejects a call without keys, since the alias list always has at least one name.
    if (values.size() != aliases.size()) return parse_error("JSON_TUPLE key/alias count mismatch");
    return FromBox::make(F::LateralStack{1, std::move(values), std::move(table), std::move(aliases)});
  }
  return parse_error(format("Unsupported LATERAL VIEW function {}", name));
}

}  // namespace

// Fills s.from and s.joins in the order written. FROM a JOIN b ON c, d stores a as the source,
// then an inner join with b on c, then a cross join with d on TRUE. Without FROM, s.from is left
// as it was.
Status parse_from_and_joins(SqlParser& p, SelectStatement& s) {
  if (p.accept(TokenKind::From)) {
    ZARN_ASSIGN_OR_RETURN(FromBox from, parse_from_source(p));
    s.from.emplace(std::move(*from));
  }
  while (true) {
    ZARN_ASSIGN_OR_RETURN(std::optional<JoinType> type, parse_join_keyword(p));
    // The token that starts no join stays unread, for the lateral loop below or for the caller.
    if (!type) break;
    ZARN_ASSIGN_OR_RETURN(FromBox right, parse_join_source(p));
    if (*type == JoinType::Cross) {
      s.joins.emplace_back(*type, std::move(*right), true_literal());
      continue;
    }
    // Every join type except Cross needs an ON clause, including Anti and Semi.
    ZARN_TRY(p.expect(TokenKind::On));
    ZARN_ASSIGN_OR_RETURN(E::Ptr on, parse_expr_node(p));
    s.joins.emplace_back(*type, std::move(*right), std::move(*on));
  }
  // Lateral views are read after the last join and appended to the same list, so they come behind
  // the joined tables whose columns they may use.
  while (p.at_word("LATERAL")) {
    ZARN_ASSIGN_OR_RETURN(FromBox lateral, parse_lateral_view(p));
    s.joins.emplace_back(JoinType::Cross, std::move(*lateral), true_literal());
  }
  return ok_status();
}

}  // namespace zarn::sql

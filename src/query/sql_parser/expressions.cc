// Expressions: operator levels, predicates, primary expressions, special
// calls, and the small token routines the other parsers share.
#include <cstring>

#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

using E = SqlExpr;

namespace {

E binary(E left, BinaryOperator op, E right) { return E::BinaryOp{std::move(left), op, std::move(right)}; }

E literal(Value v) { return E::Literal{std::move(v)}; }

Error message_error(std::string_view fmt_text, const Token& t) { return parse_error(format(fmt_text, t.debug_text())); }

// CAST type names (a table of their own; column types differ).
std::optional<DataType> cast_type(std::string_view word) {
  struct Entry { std::string_view name; DataType type; };
  static constexpr Entry kTypes[] = {
      {"BOOL", DataType::Bool}, {"BOOLEAN", DataType::Bool},
      {"INT1", DataType::Int8}, {"TINYINT", DataType::Int8},
      {"INT2", DataType::Int16}, {"SMALLINT", DataType::Int16},
      {"INT", DataType::Int32}, {"INT4", DataType::Int32}, {"INTEGER", DataType::Int32},
      {"INT8", DataType::Int64}, {"LONG", DataType::Int64}, {"BIGINT", DataType::Int64},
      {"UTINYINT", DataType::UInt8}, {"USMALLINT", DataType::UInt16},
      {"UINTEGER", DataType::UInt32}, {"UBIGINT", DataType::UInt64},
      {"REAL", DataType::Float32}, {"FLOAT", DataType::Float32}, {"FLOAT4", DataType::Float32},
      {"DOUBLE", DataType::Float64}, {"FLOAT8", DataType::Float64},
      {"BYTEA", DataType::Binary}, {"BYTES", DataType::Binary}, {"BINARY", DataType::Binary},
      {"VARBINARY", DataType::Binary},
      {"JSON", DataType::Json},
      {"TIMESTAMP", DataType::Timestamp}, {"DATETIME", DataType::Timestamp},
      {"DATE", DataType::Date},
      {"DECIMAL", DataType::Decimal}, {"NUMERIC", DataType::Decimal},
      {"BLOB", DataType::Blob}, {"LONGBLOB", DataType::Blob}, {"LARGEBINARY", DataType::Blob},
      {"LARGE_BINARY", DataType::Blob},
      {"F16_VECTOR", DataType::Float16Vector}, {"FLOAT16VECTOR", DataType::Float16Vector},
      {"FLOAT16_VECTOR", DataType::Float16Vector},
      {"F32_VECTOR", DataType::Float32Vector}, {"FLOAT32_VECTOR", DataType::Float32Vector},
      {"BF16_VECTOR", DataType::BFloat16Vector}, {"BFLOAT16_VECTOR", DataType::BFloat16Vector},
      {"I8_VECTOR", DataType::Int8Vector}, {"INT8_VECTOR", DataType::Int8Vector},
      {"U8_VECTOR", DataType::UInt8Vector}, {"UINT8_VECTOR", DataType::UInt8Vector},
      {"BIT1_VECTOR", DataType::Bit1Vector}, {"BINARY1_VECTOR", DataType::Bit1Vector},
      {"TQ2_VECTOR", DataType::TurboQuant2Vector}, {"TURBOQUANT2_VECTOR", DataType::TurboQuant2Vector},
      {"TQ3_VECTOR", DataType::TurboQuant3Vector}, {"TURBOQUANT3_VECTOR", DataType::TurboQuant3Vector},
      {"TQ4_VECTOR", DataType::TurboQuant4Vector}, {"TURBOQUANT4_VECTOR", DataType::TurboQuant4Vector},
  };
  const std::string upper = ascii_upper(word);
  for (const auto& e : kTypes)
    if (e.name == upper) return e.type;
  return std::nullopt;
}

bool is_literal_start(TokenKind k) {
  return k == TokenKind::Null || k == TokenKind::True || k == TokenKind::False ||
         k == TokenKind::StringLit || k == TokenKind::IntLit || k == TokenKind::FloatLit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Operator levels. Binary levels loop, so long chains never recurse.

Result<SqlExpr> parse_expr(SqlParser& p) {
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  ZARN_ASSIGN_OR_RETURN(E left, parse_and_expr(p));
  while (p.accept(TokenKind::Or)) {
    ZARN_ASSIGN_OR_RETURN(E right, parse_and_expr(p));
    left = binary(std::move(left), BinaryOperator::Or, std::move(right));
  }
  return left;
}

Result<SqlExpr> parse_and_expr(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(E left, parse_not_expr(p));
  while (p.accept(TokenKind::And)) {
    ZARN_ASSIGN_OR_RETURN(E right, parse_not_expr(p));
    left = binary(std::move(left), BinaryOperator::And, std::move(right));
  }
  return left;
}

Result<SqlExpr> parse_not_expr(SqlParser& p) {
  if (!p.at(TokenKind::Not)) return parse_predicate(p);
  p.advance();
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  ZARN_ASSIGN_OR_RETURN(E inner, parse_not_expr(p));
  return E(E::UnaryOp{UnaryOperator::Not, std::move(inner)});
}

Result<SqlExpr> parse_predicate(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(E left, parse_additive_expr(p));
  const E::Column* col = left.as<E::Column>();
  const bool has_column = col != nullptr;
  const std::string column = has_column ? col->name : std::string();
  const bool negated = p.accept(TokenKind::Not);
  const Token& t = p.current_token();
  switch (t.kind) {
    case TokenKind::Like: {
      if (!has_column) return parse_error("LIKE requires column on left side");
      p.advance();
      if (!p.at(TokenKind::StringLit) && !p.at(TokenKind::Identifier))
        return parse_error("LIKE pattern must be a string literal");
      std::string pattern = p.current_token().text;
      p.advance();
      return E(E::Like{column, std::move(pattern), negated});
    }
    case TokenKind::In: {
      if (!has_column) return parse_error("IN requires column on left side");
      p.advance();
      ZARN_TRY(p.expect(TokenKind::LParen));
      if (p.at(TokenKind::Select)) {
        ZARN_ASSIGN_OR_RETURN(SelectStatement stmt, parse_select(p, true));
        ZARN_TRY(p.expect(TokenKind::RParen));
        return E(E::InSubquery{column, std::move(stmt), negated});
      }
      std::vector<Value> values;
      while (is_literal_start(p.current_token().kind)) {
        ZARN_ASSIGN_OR_RETURN(Value v, parse_literal_value(p));
        values.push_back(std::move(v));
        if (!p.accept(TokenKind::Comma)) break;
      }
      ZARN_TRY(p.expect(TokenKind::RParen));
      return E(E::In{column, std::move(values), negated});
    }
    case TokenKind::Between: {
      p.advance();
      ZARN_ASSIGN_OR_RETURN(E low, parse_additive_expr(p));
      ZARN_TRY(p.expect(TokenKind::And));
      ZARN_ASSIGN_OR_RETURN(E high, parse_additive_expr(p));
      if (has_column) return E(E::Between{column, std::move(low), std::move(high), negated});
      if (negated)
        return binary(binary(left, BinaryOperator::Lt, std::move(low)), BinaryOperator::Or,
                      binary(left, BinaryOperator::Gt, std::move(high)));
      return binary(binary(left, BinaryOperator::Ge, std::move(low)), BinaryOperator::And,
                    binary(left, BinaryOperator::Le, std::move(high)));
    }
    case TokenKind::Is: {
      if (!has_column) return parse_error("IS NULL requires column on left side");
      p.advance();
      const bool is_not = p.accept(TokenKind::Not);
      ZARN_TRY(p.expect(TokenKind::Null));
      // "x NOT IS NULL" reads as a negation too.
      return E(E::IsNull{column, is_not != negated});
    }
    case TokenKind::Regexp: {
      p.advance();
      if (!p.at(TokenKind::StringLit) && !p.at(TokenKind::Identifier))
        return parse_error("REGEXP pattern must be a string literal");
      std::string pattern = p.current_token().text;
      p.advance();
      if (has_column) return E(E::Regexp{column, std::move(pattern), negated});
      std::vector<E> args;
      args.push_back(std::move(left));
      args.push_back(literal(Value::string(std::move(pattern))));
      E call = E::Function{"REGEXP_LIKE", std::move(args)};
      if (negated) return E(E::UnaryOp{UnaryOperator::Not, std::move(call)});
      return call;
    }
    default:
      break;
  }
  if (negated) return p.syntax_error(p.current_position(), "Expected LIKE/IN/BETWEEN/REGEXP after NOT");
  if (t.kind >= TokenKind::Eq && t.kind <= TokenKind::Ge) {
    const auto op = BinaryOperator(int(t.kind) - int(TokenKind::Eq));
    p.advance();
    ZARN_ASSIGN_OR_RETURN(E right, parse_additive_expr(p));
    return binary(std::move(left), op, std::move(right));
  }
  return left;
}

Result<SqlExpr> parse_additive_expr(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(E left, parse_multiplicative_expr(p));
  while (p.at(TokenKind::Plus) || p.at(TokenKind::Minus)) {
    const auto op = p.at(TokenKind::Plus) ? BinaryOperator::Add : BinaryOperator::Sub;
    p.advance();
    ZARN_ASSIGN_OR_RETURN(E right, parse_multiplicative_expr(p));
    left = binary(std::move(left), op, std::move(right));
  }
  return left;
}

Result<SqlExpr> parse_multiplicative_expr(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(E left, parse_unary_expr(p));
  while (p.at(TokenKind::Star) || p.at(TokenKind::Slash) || p.at(TokenKind::Percent)) {
    const auto op = p.at(TokenKind::Star)    ? BinaryOperator::Mul
                    : p.at(TokenKind::Slash) ? BinaryOperator::Div
                                             : BinaryOperator::Mod;
    p.advance();
    ZARN_ASSIGN_OR_RETURN(E right, parse_unary_expr(p));
    left = binary(std::move(left), op, std::move(right));
  }
  return left;
}

Result<SqlExpr> parse_unary_expr(SqlParser& p) {
  if (!p.at(TokenKind::Minus)) return parse_primary_expr(p);
  p.advance();
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  ZARN_ASSIGN_OR_RETURN(E inner, parse_unary_expr(p));
  return E(E::UnaryOp{UnaryOperator::Minus, std::move(inner)});
}

// ---------------------------------------------------------------------------
// Primary expressions.

namespace {

Result<SqlExpr> parse_case(SqlParser& p) {
  p.advance();  // CASE
  std::optional<E> operand;
  if (!p.at(TokenKind::When)) {
    ZARN_ASSIGN_OR_RETURN(E op, parse_expr(p));
    operand = std::move(op);
  }
  E::Case node;
  while (true) {
    if (p.accept(TokenKind::When)) {
      ZARN_ASSIGN_OR_RETURN(E cond, parse_expr(p));
      if (operand) cond = binary(*operand, BinaryOperator::Eq, std::move(cond));
      ZARN_TRY(p.expect(TokenKind::Then));
      ZARN_ASSIGN_OR_RETURN(E result, parse_expr(p));
      node.when_then.emplace_back(std::move(cond), std::move(result));
    } else if (p.accept(TokenKind::Else)) {
      ZARN_ASSIGN_OR_RETURN(E else_expr, parse_expr(p));
      node.else_expr = E::Ptr(std::move(else_expr));
      ZARN_TRY(p.expect(TokenKind::End));
      break;
    } else {
      ZARN_TRY(p.expect(TokenKind::End));
      break;
    }
  }
  return E(std::move(node));
}

Result<SqlExpr> parse_cast(SqlParser& p) {
  p.advance();  // CAST
  ZARN_TRY(p.expect(TokenKind::LParen));
  ZARN_ASSIGN_OR_RETURN(E inner, parse_expr(p));
  ZARN_TRY(p.expect(TokenKind::As));
  if (!p.at(TokenKind::Identifier))
    return message_error("Expected type name after AS in CAST(), got {}", p.current_token());
  const std::string type_name = p.current_token().text;
  p.advance();
  // The CAST is always closed by its parenthesis.
  ZARN_TRY(p.expect(TokenKind::RParen));
  return E(E::Cast{std::move(inner), cast_type(type_name).value_or(DataType::String)});
}

Result<SqlExpr> parse_array_literal(SqlParser& p) {
  p.advance();  // [
  std::vector<double> values;
  while (true) {
    bool minus = false, sign = false;
    if (p.at(TokenKind::Plus) || p.at(TokenKind::Minus)) {
      minus = p.at(TokenKind::Minus);
      sign = true;
      p.advance();
    }
    if (!sign && (p.at(TokenKind::RBracket) || p.at(TokenKind::Eof))) {
      ZARN_TRY(p.expect(TokenKind::RBracket));
      return E(E::ArrayLiteral{std::move(values)});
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

Result<std::optional<std::string>> parse_fts_score_argument(SqlParser& p) {
  std::optional<std::string> query;
  if (!p.at(TokenKind::RParen)) {
    if (!p.at(TokenKind::StringLit))
      return message_error("FTS_SCORE() accepts no argument or one string literal, got {}", p.current_token());
    query = p.current_token().text;
    p.advance();
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  return query;
}

}  // namespace

Result<SqlExpr> parse_topk_distance_arguments(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(std::string col, expect_identifier(p));
  ZARN_TRY(p.expect(TokenKind::Comma));
  ZARN_ASSIGN_OR_RETURN(E query, parse_expr(p));
  const auto* array = query.as<E::ArrayLiteral>();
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
  return E(E::TopkDistance{std::move(col), array->values, k, std::move(metric)});
}

namespace {

Result<SqlExpr> parse_identifier_primary(SqlParser& p) {
  std::string name = p.current_token().text;
  p.advance();
  if (p.at(TokenKind::LParen)) {
    const std::string upper = ascii_upper(name);
    if (upper == "MATCH" || upper == "FUZZY_MATCH") {
      p.advance();
      if (!p.at(TokenKind::StringLit))
        return message_error("MATCH() requires a string literal, got {}", p.current_token());
      std::string query = p.current_token().text;
      p.advance();
      ZARN_TRY(p.expect(TokenKind::RParen));
      return E(E::FtsMatch{std::move(query), upper == "FUZZY_MATCH"});
    }
    if (upper == "FTS_SCORE") {
      p.advance();
      ZARN_ASSIGN_OR_RETURN(auto query, parse_fts_score_argument(p));
      return E(E::FtsScore{std::move(query)});
    }
    ZARN_ASSIGN_OR_RETURN(E call, parse_call_arguments(p, std::move(name)));
    return parse_over_clause(p, std::move(call));
  }
  while (p.at(TokenKind::Dot)) {
    p.advance();
    if (!p.at(TokenKind::Identifier)) return parse_error("Expected identifier after '.'");
    name += ".";
    name += p.current_token().text;
    p.advance();
  }
  return E(E::Column{std::move(name)});
}

}  // namespace

Result<SqlExpr> parse_primary_expr(SqlParser& p) {
  const Token& t = p.current_token();
  switch (t.kind) {
    case TokenKind::Null:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::StringLit:
    case TokenKind::IntLit:
    case TokenKind::FloatLit: {
      ZARN_ASSIGN_OR_RETURN(Value v, parse_literal_value(p));
      return literal(std::move(v));
    }
    case TokenKind::Count:
    case TokenKind::Sum:
    case TokenKind::Avg:
    case TokenKind::Min:
    case TokenKind::Max: {
      std::string name = ascii_lower(token_kind_name(t.kind));
      p.advance();
      ZARN_ASSIGN_OR_RETURN(E call, parse_call_arguments(p, std::move(name)));
      return parse_over_clause(p, std::move(call));
    }
    case TokenKind::If:
    case TokenKind::Replace: {
      std::string name = t.kind == TokenKind::If ? "if" : "replace";
      p.advance();
      return parse_call_arguments(p, std::move(name));
    }
    case TokenKind::Exists: {
      p.advance();
      ZARN_TRY(p.expect(TokenKind::LParen));
      if (!p.at(TokenKind::Select)) return parse_error("EXISTS requires a SELECT subquery");
      ZARN_ASSIGN_OR_RETURN(SelectStatement stmt, parse_select(p, true));
      ZARN_TRY(p.expect(TokenKind::RParen));
      return E(E::ExistsSubquery{std::move(stmt)});
    }
    case TokenKind::Cast:
      return parse_cast(p);
    case TokenKind::Case:
      return parse_case(p);
    case TokenKind::Variable: {
      std::string name = t.text;
      p.advance();
      return E(E::Variable{std::move(name)});
    }
    case TokenKind::LParen: {
      p.advance();
      if (p.at(TokenKind::Select)) {
        ZARN_ASSIGN_OR_RETURN(SelectStatement stmt, parse_select(p, true));
        ZARN_TRY(p.expect(TokenKind::RParen));
        return E(E::ScalarSubquery{std::move(stmt)});
      }
      ZARN_ASSIGN_OR_RETURN(E inner, parse_expr(p));
      ZARN_TRY(p.expect(TokenKind::RParen));
      return E(E::Paren{std::move(inner)});
    }
    case TokenKind::LBracket:
      return parse_array_literal(p);
    case TokenKind::Identifier:
      return parse_identifier_primary(p);
    default:
      return message_error("Unexpected token in expression: {}", t);
  }
}

Result<SqlExpr> parse_call_arguments(SqlParser& p, std::string name) {
  ZARN_TRY(p.expect(TokenKind::LParen));
  const std::string special = ascii_upper(name);
  if (special == "EXPLODE_RENAME") {
    ZARN_ASSIGN_OR_RETURN(E inner, parse_expr(p));
    std::vector<std::string> names;
    while (p.accept(TokenKind::Comma)) {
      if (!p.at(TokenKind::StringLit))
        return message_error("explode_rename: column names must be string literals, got {}", p.current_token());
      names.push_back(p.current_token().text);
      p.advance();
    }
    if (names.size() < 2) return parse_error("explode_rename: requires at least 2 column name arguments");
    ZARN_TRY(p.expect(TokenKind::RParen));
    return E(E::ExplodeRename{std::move(inner), std::move(names)});
  }
  if (special == "TOPK_DISTANCE") return parse_topk_distance_arguments(p);
  if (special == "FTS_SCORE") {
    ZARN_ASSIGN_OR_RETURN(auto query, parse_fts_score_argument(p));
    return E(E::FtsScore{std::move(query)});
  }
  const bool is_count = special == "COUNT";
  if (is_count && p.at(TokenKind::Star)) {
    p.advance();
    ZARN_TRY(p.expect(TokenKind::RParen));
    return E(E::Function{std::move(name), {}});
  }
  if (p.at(TokenKind::Distinct)) {
    if (!is_count) return parse_error("DISTINCT in expression aggregates is only supported for COUNT");
    p.advance();
    name = "COUNT_DISTINCT";
  }
  std::vector<E> args;
  if (!p.at(TokenKind::RParen)) {
    do {
      ZARN_ASSIGN_OR_RETURN(E arg, parse_expr(p));
      args.push_back(std::move(arg));
    } while (p.accept(TokenKind::Comma));
  }
  ZARN_TRY(p.expect(TokenKind::RParen));
  E node = E::Function{std::move(name), std::move(args)};
  while (p.accept(TokenKind::LBracket)) {
    ZARN_ASSIGN_OR_RETURN(E index, parse_expr(p));
    ZARN_TRY(p.expect(TokenKind::RBracket));
    node = E::ArrayIndex{std::move(node), std::move(index)};
  }
  return node;
}

// ---------------------------------------------------------------------------
// Shared token routines.

Result<std::string> expect_identifier(SqlParser& p) {
  if (!p.at(TokenKind::Identifier)) return p.syntax_error(p.current_position(), "Expected identifier");
  std::string name = p.current_token().text;
  p.advance();
  return name;
}

Result<std::string> parse_qualified_table_name(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
  if (p.accept(TokenKind::Dot)) {
    ZARN_ASSIGN_OR_RETURN(std::string second, expect_identifier(p));
    name += ".";
    name += second;
  }
  return name;
}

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
    ZARN_ASSIGN_OR_RETURN(E value, parse_expr(p));
    out.emplace_back(std::move(column), std::move(value));
  } while (p.accept(TokenKind::Comma));
  return out;
}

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
      if (n.kind == TokenKind::IntLit) v = Value::int64(-n.int_value);  // literals are never negative
      else if (n.kind == TokenKind::FloatLit) v = Value::float64(-n.float_value);
      else return message_error("Expected number after '-', got {}", n);
      p.advance();
      return v;
    }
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

Result<std::vector<std::string>> parse_identifier_list(SqlParser& p) {
  std::vector<std::string> out;
  do {
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    out.push_back(std::move(name));
  } while (p.accept(TokenKind::Comma));
  return out;
}

std::string plain_float_text(double v) { return format("{}", v); }

}  // namespace zarn::sql

// The statement parser: the choice of statement, SELECT with set operations,
// WITH, INSERT in all its forms, UPDATE, DELETE, EXPLAIN and the Hive
// multi-table INSERT.
#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

using S = SqlStatement;

namespace {

bool is_set_operation(TokenKind k) {
  return k == TokenKind::Union || k == TokenKind::Intersect || k == TokenKind::Except;
}

Result<SqlStatement> parse_select_statement(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(SelectStatement first, parse_select(p, false));
  ZARN_ASSIGN_OR_RETURN(SqlStatement stmt, parse_set_operation_chain(p, std::move(first)));
  std::vector<OrderByClause> order_by;
  std::optional<uint64_t> limit, offset;
  if (p.accept(TokenKind::Order)) {
    ZARN_TRY(p.expect(TokenKind::By));
    ZARN_ASSIGN_OR_RETURN(order_by, parse_order_by_list(p));
  }
  if (p.accept(TokenKind::Limit)) {
    ZARN_ASSIGN_OR_RETURN(uint64_t n, parse_count_after(p, "Expected number after LIMIT"));
    limit = n;
  }
  if (p.accept(TokenKind::Offset)) {
    ZARN_ASSIGN_OR_RETURN(uint64_t n, parse_count_after(p, "Expected number after OFFSET"));
    offset = n;
  }
  // Trailing clauses belong to the whole set operation, never its last operand.
  if (!order_by.empty() || limit || offset) {
    if (auto* s = stmt.as<SelectStatement>()) {
      s->order_by = std::move(order_by);
      s->limit = limit;
      s->offset = offset;
    } else if (auto* u = stmt.as<UnionStatement>()) {
      u->order_by = std::move(order_by);
      u->limit = limit;
      u->offset = offset;
    }
  }
  return stmt;
}

Result<SqlStatement> parse_with(SqlParser& p) {
  p.advance();  // WITH
  const bool recursive = p.accept(TokenKind::Recursive);
  struct Definition {
    std::string name;
    std::vector<std::string> aliases;
    SqlStatement body;
  };
  std::vector<Definition> defs;
  do {
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    std::vector<std::string> aliases;
    if (p.accept(TokenKind::LParen)) {
      ZARN_ASSIGN_OR_RETURN(aliases, parse_identifier_list(p));
      ZARN_TRY(p.expect(TokenKind::RParen));
    }
    ZARN_TRY(p.expect(TokenKind::As));
    ZARN_TRY(p.expect(TokenKind::LParen));
    ZARN_ASSIGN_OR_RETURN(SqlStatement body, parse_next_statement(p));
    ZARN_TRY(p.expect(TokenKind::RParen));
    defs.push_back(Definition{std::move(name), std::move(aliases), std::move(body)});
  } while (p.accept(TokenKind::Comma));
  ZARN_ASSIGN_OR_RETURN(SqlStatement result, parse_next_statement(p));
  for (auto it = defs.rbegin(); it != defs.rend(); ++it)
    result = S::Cte{std::move(it->name), std::move(it->aliases), std::move(it->body), std::move(result), recursive};
  return result;
}

Result<SqlStatement> parse_insert_overwrite(SqlParser& p) {
  p.advance();  // OVERWRITE
  p.accept(TokenKind::Table);
  ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
  ZARN_ASSIGN_OR_RETURN(auto partition, parse_partition_list(p));
  if (!p.at(TokenKind::Select) && !p.at(TokenKind::With))
    return parse_error("INSERT OVERWRITE requires SELECT or WITH query");
  ZARN_ASSIGN_OR_RETURN(SqlStatement query, parse_next_statement(p));
  return SqlStatement(S::InsertOverwrite{std::move(table), std::move(partition), std::move(query)});
}

Result<SqlStatement> parse_on_conflict(SqlParser& p, std::string table,
                                       std::optional<std::vector<std::string>> columns,
                                       std::vector<InsertRow> rows) {
  p.advance();  // ON
  const size_t conflict_pos = p.current_position();
  ZARN_ASSIGN_OR_RETURN(std::string word, expect_identifier(p));
  if (!iequals_ascii(word, "CONFLICT"))
    return p.syntax_error(conflict_pos, "Expected CONFLICT after ON");
  ZARN_TRY(p.expect(TokenKind::LParen));
  ZARN_ASSIGN_OR_RETURN(auto conflict_columns, parse_identifier_list(p));
  ZARN_TRY(p.expect(TokenKind::RParen));
  const size_t do_pos = p.current_position();
  ZARN_ASSIGN_OR_RETURN(std::string do_word, expect_identifier(p));
  if (!iequals_ascii(do_word, "DO"))
    return p.syntax_error(do_pos, "Expected DO after conflict target");
  std::optional<Assignments> do_update;
  if (p.accept(TokenKind::Update)) {
    ZARN_TRY(p.expect(TokenKind::Set));
    ZARN_ASSIGN_OR_RETURN(Assignments a, parse_assignment_list(p));
    do_update = std::move(a);
  } else if (p.at_word("NOTHING")) {
    p.advance();
  } else {
    return p.syntax_error(p.current_position(), "Expected UPDATE or NOTHING after DO");
  }
  return SqlStatement(S::InsertOnConflict{std::move(table), std::move(columns), std::move(rows),
                                          std::move(conflict_columns), std::move(do_update)});
}

Result<SqlStatement> parse_insert(SqlParser& p) {
  p.advance();  // INSERT
  if (p.at_word("OVERWRITE")) return parse_insert_overwrite(p);
  ZARN_TRY(p.expect(TokenKind::Into));
  ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
  std::optional<std::vector<std::string>> columns;
  if (p.accept(TokenKind::LParen)) {
    ZARN_ASSIGN_OR_RETURN(auto names, parse_identifier_list(p));
    ZARN_TRY(p.expect(TokenKind::RParen));
    columns = std::move(names);
  }
  if (p.at_word("DEFAULT")) {
    if (columns) return p.syntax_error(p.current_position(), "INSERT DEFAULT VALUES cannot use a column list");
    p.advance();
    ZARN_TRY(p.expect(TokenKind::Values));
    std::vector<InsertRow> rows(1);
    return SqlStatement(S::Insert{std::move(table), std::vector<std::string>{}, std::move(rows)});
  }
  if (p.at(TokenKind::Select) || p.at(TokenKind::With)) {
    ZARN_ASSIGN_OR_RETURN(SqlStatement query, parse_next_statement(p));
    return SqlStatement(S::InsertSelect{std::move(table), std::move(columns), std::move(query)});
  }
  ZARN_TRY(p.expect(TokenKind::Values));
  ZARN_ASSIGN_OR_RETURN(std::vector<InsertRow> rows, parse_values_rows(p));
  if (p.at(TokenKind::On)) return parse_on_conflict(p, std::move(table), std::move(columns), std::move(rows));
  return SqlStatement(S::Insert{std::move(table), std::move(columns), std::move(rows)});
}

Result<SqlStatement> parse_update(SqlParser& p) {
  p.advance();  // UPDATE
  ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
  ZARN_TRY(p.expect(TokenKind::Set));
  ZARN_ASSIGN_OR_RETURN(Assignments assignments, parse_assignment_list(p));
  std::optional<SqlExpr> where;
  if (p.accept(TokenKind::Where)) {
    ZARN_ASSIGN_OR_RETURN(SqlExpr e, parse_expr(p));
    where = std::move(e);
  }
  return SqlStatement(S::Update{std::move(table), std::move(assignments), std::move(where)});
}

Result<SqlStatement> parse_delete(SqlParser& p) {
  p.advance();  // DELETE
  ZARN_TRY(p.expect(TokenKind::From));
  ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
  std::optional<SqlExpr> where;
  if (p.accept(TokenKind::Where)) {
    ZARN_ASSIGN_OR_RETURN(SqlExpr e, parse_expr(p));
    where = std::move(e);
  }
  return SqlStatement(S::Delete{std::move(table), std::move(where)});
}

Result<SqlStatement> parse_explain(SqlParser& p) {
  p.advance();  // EXPLAIN
  bool analyze = false;
  if (p.at_word("ANALYZE")) {
    p.advance();
    analyze = true;
  }
  ZARN_ASSIGN_OR_RETURN(SqlStatement stmt, parse_next_statement(p));
  return SqlStatement(S::Explain{std::move(stmt), analyze});
}

}  // namespace

Result<SqlStatement> parse_set_operation_chain(SqlParser& p, SelectStatement first) {
  SqlStatement stmt(std::move(first));
  while (is_set_operation(p.current_token().kind)) {
    const auto op = p.at(TokenKind::Union)       ? SetOperation::Union
                    : p.at(TokenKind::Intersect) ? SetOperation::Intersect
                                                 : SetOperation::Except;
    p.advance();
    const bool all = p.accept(TokenKind::All);
    if (!p.at(TokenKind::Select)) return p.syntax_error(p.current_position(), "Expected SELECT after set operation");
    ZARN_ASSIGN_OR_RETURN(SelectStatement right, parse_select(p, false));
    stmt = UnionStatement{std::move(stmt), SqlStatement(std::move(right)), all, op, {}, std::nullopt, std::nullopt};
  }
  return stmt;
}

Result<std::vector<std::pair<std::string, Value>>> parse_partition_list(SqlParser& p) {
  std::vector<std::pair<std::string, Value>> out;
  if (!p.accept(TokenKind::Partition)) return out;
  ZARN_TRY(p.expect(TokenKind::LParen));
  do {
    ZARN_ASSIGN_OR_RETURN(std::string column, expect_identifier(p));
    ZARN_TRY(p.expect(TokenKind::Eq));
    ZARN_ASSIGN_OR_RETURN(Value v, parse_literal_value(p));
    out.emplace_back(std::move(column), std::move(v));
  } while (p.accept(TokenKind::Comma));
  ZARN_TRY(p.expect(TokenKind::RParen));
  return out;
}

Result<std::vector<InsertRow>> parse_values_rows(SqlParser& p) {
  std::vector<InsertRow> rows;
  do {
    ZARN_TRY(p.expect(TokenKind::LParen));
    InsertRow row;
    do {
      if (p.at_word("DEFAULT")) {
        p.advance();
        row.emplace_back(InsertValue::Default{});
      } else {
        ZARN_ASSIGN_OR_RETURN(Value v, parse_literal_value(p));
        row.emplace_back(std::move(v));
      }
    } while (p.accept(TokenKind::Comma));
    ZARN_TRY(p.expect(TokenKind::RParen));
    rows.push_back(std::move(row));
  } while (p.accept(TokenKind::Comma));
  return rows;
}

Result<SqlStatement> parse_next_statement(SqlParser& p) {
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  switch (p.current_token().kind) {
    case TokenKind::Select: return parse_select_statement(p);
    case TokenKind::With: return parse_with(p);
    case TokenKind::Insert: return parse_insert(p);
    case TokenKind::Update: return parse_update(p);
    case TokenKind::Delete: return parse_delete(p);
    case TokenKind::Explain: return parse_explain(p);
    case TokenKind::From: return parse_hive_multi_insert(p);
    case TokenKind::Create: return parse_create(p);
    case TokenKind::Drop: return parse_drop(p);
    case TokenKind::Alter: return parse_alter(p);
    case TokenKind::Truncate: return parse_truncate(p);
    default: break;
  }
  if (starts_utility_statement(p)) return parse_utility_statement(p);
  return p.syntax_error(p.current_position(), p.with_suggestion("Expected SQL statement"));
}

Result<SqlStatement> parse_hive_multi_insert(SqlParser& p) {
  ZARN_TRY(p.expect(TokenKind::From));
  ZARN_ASSIGN_OR_RETURN(std::string source, parse_qualified_table_name(p));
  std::optional<std::string> alias;
  if (p.at(TokenKind::Identifier)) {
    alias = p.current_token().text;
    p.advance();
  }
  const FromItem shared(FromItem::Table{std::move(source), std::move(alias)});
  std::vector<SqlStatement> inserts;
  while (p.accept(TokenKind::Insert)) {
    if (!p.at_word("OVERWRITE")) return parse_error("Hive multi-table INSERT requires OVERWRITE");
    p.advance();
    p.accept(TokenKind::Table);
    ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
    ZARN_ASSIGN_OR_RETURN(auto partition, parse_partition_list(p));
    if (!p.at(TokenKind::Select)) return parse_error("Hive multi-table INSERT requires SELECT");
    ZARN_ASSIGN_OR_RETURN(SelectStatement body, parse_select(p, false));
    body.from = shared;
    inserts.push_back(S::InsertOverwrite{std::move(table), std::move(partition), SqlStatement(std::move(body))});
  }
  if (inserts.empty()) return parse_error("Expected INSERT after Hive multi-table FROM");
  return SqlStatement(S::HiveMultiInsert{std::move(inserts)});
}

}  // namespace zarn::sql

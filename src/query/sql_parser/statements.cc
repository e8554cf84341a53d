// The statement parser: the choice of statement, SELECT with set operations,
// WITH, INSERT in all its forms, UPDATE, DELETE, EXPLAIN and the Hive
// multi-table INSERT.
#include "query/sql_parser/parser.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::sql {

using S = SqlStatement;
using Node = SqlStatement::Ptr;

namespace {

// Runs a statement routine that returns its statement by value and boxes
// the result; out of line, so the full-size result never sits in the
// dispatcher's frame.
[[gnu::noinline]] StatementResult boxed(Result<SqlStatement> (*parse)(SqlParser&), SqlParser& p) {
  // An error is passed on before any node is made; a successful result is moved into its box.
  auto r = parse(p);
  if (!r.ok()) return std::move(r).error();
  return Node::make(std::move(r).value());
}

bool is_set_operation(TokenKind k) {
  return k == TokenKind::Union || k == TokenKind::Intersect || k == TokenKind::Except;
}

// ORDER BY / LIMIT / OFFSET after a SELECT or set operation.
[[gnu::noinline]] Status parse_trailing_clauses(SqlParser& p, SqlStatement& stmt) {
  std::vector<OrderByClause> order_by;
  std::optional<uint64_t> limit, offset;
  // The three clauses are optional but read in this fixed order; one written out of order stays
  // unread for the caller to deal with.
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
    // The node is touched only when a clause was read, so a statement without any keeps the fields
    // it already has.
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
  return ok_status();
}

// The chain must be complete before the trailing clauses are read, because they attach to the node
// it returns. In SELECT a FROM t UNION SELECT a FROM u LIMIT 5, the limit of 5 is stored on the
// UnionStatement.
StatementResult parse_select_statement(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> first, parse_select(p, false));
  ZARN_ASSIGN_OR_RETURN(Node stmt, parse_set_operation_chain(p, std::move(first)));
  ZARN_TRY(parse_trailing_clauses(p, *stmt));
  return stmt;
}

StatementResult parse_with(SqlParser& p) {
  p.advance();  // WITH
  // RECURSIVE is written once, and the flag is copied to every definition in the list.
  const bool recursive = p.accept(TokenKind::Recursive);
  struct Definition {
    std::string name;
    std::vector<std::string> aliases;
    Node body;
  };
  // Definitions are held back because each Cte node owns the statement that follows it, and the
  // main statement is parsed last.
  std::vector<Definition> defs;
  do {
    // Each definition adds a level to the finished tree although this loop does not recurse, so it
    // is counted separately from the nesting guard.
    ZARN_TRY(p.count_chain_link());
    ZARN_ASSIGN_OR_RETURN(std::string name, expect_identifier(p));
    std::vector<std::string> aliases;
    if (p.accept(TokenKind::LParen)) {
      ZARN_ASSIGN_OR_RETURN(aliases, parse_identifier_list(p));
      ZARN_TRY(p.expect(TokenKind::RParen));
    }
    ZARN_TRY(p.expect(TokenKind::As));
    ZARN_TRY(p.expect(TokenKind::LParen));
    ZARN_ASSIGN_OR_RETURN(Node body, parse_statement_node(p));
    ZARN_TRY(p.expect(TokenKind::RParen));
    defs.push_back(Definition{std::move(name), std::move(aliases), std::move(body)});
  } while (p.accept(TokenKind::Comma));
  ZARN_ASSIGN_OR_RETURN(Node result, parse_statement_node(p));
  // Wrapping from the last definition backwards leaves the first one outermost: WITH a, b followed
  // by a main statement gives Cte(a, Cte(b, main)). Later definitions are thus nested inside
  // earlier ones.
  for (auto it = defs.rbegin(); it != defs.rend(); ++it)
    result = Node::make(S::Cte{std::move(it->name), std::move(it->aliases), std::move(it->body), std::move(result), recursive});
  return result;
}

StatementResult parse_insert_overwrite(SqlParser& p) {
  p.advance();  // OVERWRITE
  p.accept(TokenKind::Table);
  ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
  // Without a PARTITION clause this is an empty list, not an error.
  ZARN_ASSIGN_OR_RETURN(auto partition, parse_partition_list(p));
  // Checked up front because parse_statement_node would also accept other statements, such as
  // DELETE.
  if (!p.at(TokenKind::Select) && !p.at(TokenKind::With))
    return parse_error("INSERT OVERWRITE requires SELECT or WITH query");
  ZARN_ASSIGN_OR_RETURN(Node query, parse_statement_node(p));
  return Node::make(S::InsertOverwrite{std::move(table), std::move(partition), std::move(query)});
}

[[gnu::noinline]] StatementResult parse_on_conflict(SqlParser& p, std::string table,
                                       std::optional<std::vector<std::string>> columns,
                                       std::vector<InsertRow> rows) {
  p.advance();  // ON
  // The position is saved before the word is consumed, so the error points at the wrong word and
  // not at the token after it. The same is done for DO.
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
  // Left empty for DO NOTHING; filled with the assignments for DO UPDATE SET.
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
  return Node::make(S::InsertOnConflict{std::move(table), std::move(columns), std::move(rows),
                                          std::move(conflict_columns), std::move(do_update)});
}

// After the table name and optional column list, the next token picks the form: DEFAULT VALUES, a
// query, or VALUES rows. ON CONFLICT is looked for only after VALUES rows, since the query form
// has returned by then.
StatementResult parse_insert(SqlParser& p) {
  p.advance();  // INSERT
  if (p.at_word("OVERWRITE")) return parse_insert_overwrite(p);
  ZARN_TRY(p.expect(TokenKind::Into));
  ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
  // Stays unset when no list is written, which the later branches pass on as distinct from a list
  // that is present.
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
    // DEFAULT VALUES is represented as one row without values together with a present but empty
    // column list, whereas a plain INSERT without a list passes an unset one.
    std::vector<InsertRow> rows(1);
    return Node::make(S::Insert{std::move(table), std::vector<std::string>{}, std::move(rows)});
  }
  if (p.at(TokenKind::Select) || p.at(TokenKind::With)) {
    ZARN_ASSIGN_OR_RETURN(Node query, parse_statement_node(p));
    return Node::make(S::InsertSelect{std::move(table), std::move(columns), std::move(query)});
  }
  ZARN_TRY(p.expect(TokenKind::Values));
  ZARN_ASSIGN_OR_RETURN(std::vector<InsertRow> rows, parse_values_rows(p));
  if (p.at(TokenKind::On)) return parse_on_conflict(p, std::move(table), std::move(columns), std::move(rows));
  return Node::make(S::Insert{std::move(table), std::move(columns), std::move(rows)});
}

// Returns the statement by value, and parse_statement_node boxes it. A missing WHERE leaves the
// condition unset.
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

// Like parse_update, returns by value for boxing and leaves the condition unset when there is no
// WHERE.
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

StatementResult parse_explain(SqlParser& p) {
  p.advance();  // EXPLAIN
  bool analyze = false;
  if (p.at_word("ANALYZE")) {
    p.advance();
    analyze = true;
  }
  // Goes back through the general entry, so any statement can be explained, and an EXPLAIN inside
  // an EXPLAIN uses up one more nesting level.
  ZARN_ASSIGN_OR_RETURN(Node stmt, parse_statement_node(p));
  return Node::make(S::Explain{std::move(stmt), analyze});
}

}  // namespace

// Folds operands from left to right, so a UNION b EXCEPT c becomes Except(Union(a, b), c). With no
// operator present, the first SELECT is returned boxed and otherwise unchanged.
StatementResult parse_set_operation_chain(SqlParser& p, Box<SelectStatement> first) {
  Node stmt = Node::make(std::move(*first));
  while (is_set_operation(p.current_token().kind)) {
    const auto op = p.at(TokenKind::Union)       ? SetOperation::Union
                    : p.at(TokenKind::Intersect) ? SetOperation::Intersect
                                                 : SetOperation::Except;
    p.advance();
    // Every operator pushes the tree one level deeper on its left side while the parser itself
    // only loops, so links are counted here.
    ZARN_TRY(p.count_chain_link());
    const bool all = p.accept(TokenKind::All);
    // An operand has to begin with SELECT itself; a parenthesis or WITH at this point is a syntax
    // error.
    if (!p.at(TokenKind::Select)) return p.syntax_error(p.current_position(), "Expected SELECT after set operation");
    ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> right, parse_select(p, false));
    // Ordering, limit and offset start out empty; parse_trailing_clauses fills them in on the
    // outermost node.
    stmt = Node::make(UnionStatement{std::move(stmt), Node::make(std::move(*right)), all, op, {}, std::nullopt, std::nullopt});
  }
  return stmt;
}

// Once PARTITION is present, at least one column = literal pair is required, and pairs keep their
// written order. PARTITION (p = 1, q = 2) gives two entries.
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

// Both loops read an item before testing for a comma, so an empty list, an empty row "()" and a
// trailing comma are all errors.
Result<std::vector<InsertRow>> parse_values_rows(SqlParser& p) {
  std::vector<InsertRow> rows;
  do {
    ZARN_TRY(p.expect(TokenKind::LParen));
    InsertRow row;
    do {
      // Tested before the literal parser runs, so DEFAULT is stored as its own marker and not as a
      // value.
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

StatementResult parse_statement_node(SqlParser& p) {
  // The guard lives until this call returns, so each enclosing statement holds its level while CTE
  // bodies, insert queries and EXPLAIN targets are parsed. The check comes first so that excessive
  // nesting stops before descending further.
  NestingGuard guard(p);
  ZARN_TRY(guard.check());
  // Limits start_statement to the outermost statement; nested ones arrive here at a greater depth.
  // This has to run after the guard is set up.
  if (p.depth() == 1) p.start_statement();
  switch (p.current_token().kind) {
    case TokenKind::Select: return parse_select_statement(p);
    case TokenKind::With: return parse_with(p);
    case TokenKind::Insert: return parse_insert(p);
    // Routines that return SqlStatement by value go through boxed; those called directly already
    // return a node.
    case TokenKind::Update: return boxed(parse_update, p);
    case TokenKind::Delete: return boxed(parse_delete, p);
    case TokenKind::Explain: return parse_explain(p);
    case TokenKind::From: return boxed(parse_hive_multi_insert, p);
    case TokenKind::Create: return parse_create(p);
    case TokenKind::Drop: return boxed(parse_drop, p);
    case TokenKind::Alter: return boxed(parse_alter, p);
    case TokenKind::Truncate: return boxed(parse_truncate, p);
    default: break;
  }
  // Tried only after the switch, so the token kinds listed above take precedence over utility
  // statements.
  if (starts_utility_statement(p)) return boxed(parse_utility_statement, p);
  return p.syntax_error(p.current_position(), p.with_suggestion("Expected SQL statement"));
}

// Moves the statement out of its box for callers that want it by value.
Result<SqlStatement> parse_next_statement(SqlParser& p) {
  ZARN_ASSIGN_OR_RETURN(Node stmt, parse_statement_node(p));
  return std::move(*stmt);
}

// Reads one FROM source followed by one or more INSERT OVERWRITE ... SELECT parts, and gives each
// part its own copy of that source.
Result<SqlStatement> parse_hive_multi_insert(SqlParser& p) {
  ZARN_TRY(p.expect(TokenKind::From));
  ZARN_ASSIGN_OR_RETURN(std::string source, parse_qualified_table_name(p));
  std::optional<std::string> alias;
  // Only a bare identifier counts as the alias. INSERT has its own token kind, so the first insert
  // is not mistaken for one.
  if (p.at(TokenKind::Identifier)) {
    alias = p.current_token().text;
    p.advance();
  }
  // Const, so the assignment in the loop copies it; moving it would leave nothing for the second
  // insert.
  const FromItem shared(FromItem::Table{std::move(source), std::move(alias)});
  std::vector<SqlStatement> inserts;
  while (p.accept(TokenKind::Insert)) {
    if (!p.at_word("OVERWRITE")) return parse_error("Hive multi-table INSERT requires OVERWRITE");
    p.advance();
    p.accept(TokenKind::Table);
    ZARN_ASSIGN_OR_RETURN(std::string table, parse_qualified_table_name(p));
    ZARN_ASSIGN_OR_RETURN(auto partition, parse_partition_list(p));
    if (!p.at(TokenKind::Select)) return parse_error("Hive multi-table INSERT requires SELECT");
    ZARN_ASSIGN_OR_RETURN(Box<SelectStatement> body, parse_select(p, false));
    // Must follow parse_select, as it replaces whatever source the SELECT was given. With FROM t
    // INSERT OVERWRITE x SELECT a, the body reads from t.
    body->from = shared;
    inserts.push_back(S::InsertOverwrite{std::move(table), std::move(partition), Node::make(std::move(*body))});
  }
  // The loop accepts zero inserts, so a lone FROM clause is refused here.
  if (inserts.empty()) return parse_error("Expected INSERT after Hive multi-table FROM");
  return SqlStatement(S::HiveMultiInsert{std::move(inserts)});
}

}  // namespace zarn::sql

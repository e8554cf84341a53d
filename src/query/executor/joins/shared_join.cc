#include "query/executor/joins/shared_join.h"

#include <arrow/api.h>

#include <vector>

#include "query/executor/aggregation/driver.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries.h"
#include "query/executor/window/window_functions.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/cells.h"

namespace zarn::query::joins {

namespace {

using sql::SqlExpr;

const sql::FromItem::Table* plain_table(const sql::FromItem& item) { return item.as<sql::FromItem::Table>(); }

bool same_table(const sql::FromItem& a, const sql::FromItem& b) {
  const auto *x = plain_table(a), *y = plain_table(b);
  return x && y && x->table == y->table && x->alias == y->alias;
}

bool same_expr(const std::optional<SqlExpr>& a, const std::optional<SqlExpr>& b) {
  if (!a || !b) return !a && !b;
  return sql::expr_text(*a) == sql::expr_text(*b);
}

// The same tables under the same names, joined by the same conditions and
// filtered by the same WHERE: the same joined rows.
bool same_joined_rows(const sql::SelectStatement& a, const sql::SelectStatement& b) {
  if (!a.from || !b.from || !same_table(*a.from, *b.from) || a.joins.size() != b.joins.size()) return false;
  for (size_t j = 0; j < a.joins.size(); ++j) {
    const auto &x = a.joins[j], &y = b.joins[j];
    if (x.join_type != y.join_type || !same_table(x.right, y.right) || sql::expr_text(x.on) != sql::expr_text(y.on))
      return false;
  }
  if ((a.where_clause && contains_subquery(*a.where_clause)) || (b.where_clause && contains_subquery(*b.where_clause)))
    return false;
  return same_expr(a.where_clause, b.where_clause);
}

// One aggregate row of one column, its select list without subqueries.
bool one_aggregate_row(const sql::SelectStatement& s) {
  if (!s.group_by.empty() || s.having || s.distinct || s.distinct_on || !s.order_by.empty() || s.limit ||
      s.offset || s.columns.size() != 1 || !statement_aggregates(s) || has_window_items(s))
    return false;
  const auto* e = s.columns[0].as<sql::SelectColumn::Expression>();
  return !e || !contains_subquery(e->expr);
}

bool shared_subquery(const SqlExpr& e, const sql::SelectStatement& outer) {
  const auto* sub = e.as<SqlExpr::ScalarSubquery>();
  return sub && one_aggregate_row(*sub->stmt) && same_joined_rows(*sub->stmt, outer);
}

// The subqueries of `e` that `shared_subquery` takes, outermost first.
template <class E>
std::vector<E*> shared_subqueries(E& e, const sql::SelectStatement& outer) {
  std::vector<E*> out, stack{&e};
  while (!stack.empty()) {
    E* x = stack.back();
    stack.pop_back();
    if (shared_subquery(*x, outer)) {
      out.push_back(x);
      continue;
    }
    for_each_child(*x, [&](E& c) { stack.push_back(&c); });
  }
  return out;
}

// The subquery's one value over the rows, as a literal; none when it does
// not come out as one integer, float or NULL.
std::optional<SqlExpr> answer_over(const std::shared_ptr<arrow::RecordBatch>& rows, const sql::SelectStatement& sub,
                                   const sql::SelectStatement& finished, const ReferenceRewriter& names,
                                   const std::filesystem::path& table_path) {
  sql::SelectStatement q = sub;
  q.joins.clear();
  q.where_clause.reset();
  names.rewrite_statement(q);
  if (!names.clashes().ok()) return std::nullopt;
  // The WHERE left to apply, its references already rewritten.
  q.where_clause = finished.where_clause;
  auto answered = run_generic_path(rows, q, table_path);
  if (!answered.ok()) return std::nullopt;
  auto batch = execution_result_to_batch(std::move(answered).value());
  if (!batch.ok() || !*batch || (*batch)->num_rows() != 1 || (*batch)->num_columns() != 1) return std::nullopt;
  const arrow::Array& cell = *(*batch)->column(0);
  if (!cell.IsNull(0) && cell.type_id() != arrow::Type::INT64 && cell.type_id() != arrow::Type::DOUBLE)
    return std::nullopt;
  return SqlExpr(SqlExpr::Literal{storage::arrow_value_at(cell, 0)});
}

}  // namespace

bool shares_joined_rows(const sql::SelectStatement& stmt) {
  return stmt.having && route_family_enabled("sharedjoin") && !shared_subqueries(*stmt.having, stmt).empty();
}

void answer_subqueries_from_rows(const std::shared_ptr<arrow::RecordBatch>& rows, sql::SelectStatement& stmt,
                                 const sql::SelectStatement& written, const ReferenceRewriter& names,
                                 const std::filesystem::path& table_path) {
  if (!stmt.having) return;
  bool any = false;
  for (SqlExpr* node : shared_subqueries(*stmt.having, written)) {
    auto value = answer_over(rows, *node->as<SqlExpr::ScalarSubquery>()->stmt, stmt, names, table_path);
    if (!value) continue;
    *node = std::move(*value);
    any = true;
  }
  if (any) append_route_detail(" (HAVING's subquery answered from the same joined rows)");
}

}  // namespace zarn::query::joins

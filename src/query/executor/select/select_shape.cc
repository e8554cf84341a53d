/*
 * Searches a statement's expression trees for aggregate calls and windows. The public tests share
 * one walk that stops at the first matching node and differ only in what they ask of it. The check
 * for unbuilt stages applies them clause by clause, more strictly in some clauses than in others.
 */
#include "query/executor/select/select_shape.h"

#include "common/ascii.h"

namespace zarn::query {

bool is_aggregate_function_name(std::string_view name) {
  for (std::string_view n : {"COUNT", "SUM", "AVG", "MIN", "MAX", "COLLECT_SET", "COLLECT_LIST", "COUNT_DISTINCT",
                             "SUM_DISTINCT", "AVG_DISTINCT", "MIN_DISTINCT", "MAX_DISTINCT",
                             "PERCENTILE_APPROX"})
    if (iequals_ascii(name, n)) return true;
  return false;
}

namespace {

// True when some node of e (outside subqueries) satisfies the test.
// Iterative: operator chains can be deep.
template <class Test>
bool any_node(const sql::SqlExpr& e, Test&& test) {
  // Holds pointers into e, so no expression is copied. The order of the visit is free, since only
  // existence is asked.
  std::vector<const sql::SqlExpr*> stack{&e};
  while (!stack.empty()) {
    const sql::SqlExpr* x = stack.back();
    stack.pop_back();
    if (test(*x)) return true;
    for_each_child(*x, [&](const sql::SqlExpr& c) { stack.push_back(&c); });
  }
  return false;
}

}  // namespace

bool expr_contains_aggregate_or_window(const sql::SqlExpr& e) {
  using E = sql::SqlExpr;
  return any_node(e, [](const E& x) {
    auto* f = x.as<E::Function>();
    return x.is<E::Window>() || (f && is_aggregate_function_name(f->name));
  });
}

bool expr_contains_window(const sql::SqlExpr& e) {
  return any_node(e, [](const sql::SqlExpr& x) { return x.is<sql::SqlExpr::Window>(); });
}

bool needs_unbuilt_stage(const sql::SelectStatement& stmt) {
  // An aggregate inside a plain expression passes, but inside a replacement it does not: SUM(x) +
  // 1 returns false as the former and true as the latter.
  for (const auto& c : stmt.columns) {
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_window(e->expr)) return true;
    if (auto* r = c.as<sql::SelectColumn::AllReplace>())
      for (const auto& [x, n] : r->replacements)
        if (expr_contains_aggregate_or_window(x)) return true;
  }
  // An aggregate in WHERE is an error of the statement, not a stage to run.
  if (stmt.where_clause && expr_contains_aggregate_or_window(*stmt.where_clause)) return true;
  // Entries without an expression have nothing to search; aggregates here and in HAVING are
  // accepted.
  for (const auto& o : stmt.order_by)
    if (o.expr && expr_contains_window(*o.expr)) return true;
  if (stmt.having && expr_contains_window(*stmt.having)) return true;
  return false;
}

}  // namespace zarn::query

#include "query/executor/select/select_shape.h"

#include "common/ascii.h"

namespace zarn::query {

bool is_aggregate_function_name(std::string_view name) {
  for (std::string_view n : {"COUNT", "SUM", "AVG", "MIN", "MAX", "COLLECT_SET", "COLLECT_LIST", "COUNT_DISTINCT",
                             "PERCENTILE_APPROX"})
    if (iequals_ascii(name, n)) return true;
  return false;
}

bool expr_contains_aggregate_or_window(const sql::SqlExpr& e) {
  using E = sql::SqlExpr;
  // Iterative: operator chains can be deep.
  std::vector<const E*> stack{&e};
  while (!stack.empty()) {
    const E* x = stack.back();
    stack.pop_back();
    if (x->is<E::Window>()) return true;
    if (auto* f = x->as<E::Function>(); f && is_aggregate_function_name(f->name)) return true;
    for_each_child(*x, [&](const E& c) { stack.push_back(&c); });
  }
  return false;
}

bool needs_unbuilt_stage(const sql::SelectStatement& stmt) {
  if (stmt.distinct || stmt.distinct_on || !stmt.group_by.empty() || !stmt.group_by_exprs.empty() || stmt.having ||
      stmt.window_row_number_limit)
    return true;
  for (const auto& c : stmt.columns) {
    if (c.as<sql::SelectColumn::Aggregate>() || c.as<sql::SelectColumn::WindowFunction>()) return true;
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_aggregate_or_window(e->expr)) return true;
    if (auto* r = c.as<sql::SelectColumn::AllReplace>())
      for (const auto& [x, n] : r->replacements)
        if (expr_contains_aggregate_or_window(x)) return true;
  }
  if (stmt.where_clause && expr_contains_aggregate_or_window(*stmt.where_clause)) return true;
  for (const auto& o : stmt.order_by)
    if (o.expr && expr_contains_aggregate_or_window(*o.expr)) return true;
  return false;
}

}  // namespace zarn::query

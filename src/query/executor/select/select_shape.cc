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
    if (auto* f = x->as<E::Function>()) {
      if (is_aggregate_function_name(f->name)) return true;
      for (const auto& a : f->args) stack.push_back(&a);
    } else if (auto* b = x->as<E::BinaryOp>()) {
      stack.push_back(&*b->left);
      stack.push_back(&*b->right);
    } else if (auto* u = x->as<E::UnaryOp>()) {
      stack.push_back(&*u->expr);
    } else if (auto* c = x->as<E::Case>()) {
      for (const auto& [w, t] : c->when_then) {
        stack.push_back(&w);
        stack.push_back(&t);
      }
      if (c->else_expr) stack.push_back(&**c->else_expr);
    } else if (auto* b2 = x->as<E::Between>()) {
      stack.push_back(&*b2->low);
      stack.push_back(&*b2->high);
    } else if (auto* c2 = x->as<E::Cast>()) {
      stack.push_back(&*c2->expr);
    } else if (auto* p = x->as<E::Paren>()) {
      stack.push_back(&*p->expr);
    } else if (auto* ai = x->as<E::ArrayIndex>()) {
      stack.push_back(&*ai->array);
      stack.push_back(&*ai->index);
    } else if (auto* er = x->as<E::ExplodeRename>()) {
      stack.push_back(&*er->inner);
    }
  }
  return false;
}

bool has_aggregate_item(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns) {
    if (c.as<sql::SelectColumn::Aggregate>()) return true;
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_aggregate_or_window(e->expr) &&
                                                         !e->expr.is<sql::SqlExpr::Window>())
      return true;
  }
  return false;
}

bool has_window_item(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns) {
    if (c.as<sql::SelectColumn::WindowFunction>()) return true;
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && e->expr.is<sql::SqlExpr::Window>()) return true;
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

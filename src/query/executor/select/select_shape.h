// What a SELECT asks for, read from its syntax tree: aggregate calls,
// windows and the stages it needs. Used by the route dispatcher to decide
// which road can answer a statement.
#pragma once

#include "query/sql_parser/ast.h"

namespace zarn::query {

// Calls f on every direct child expression of e (SqlExpr, const or not);
// the statements of subqueries are not children.
template <class E, class F>
void for_each_child(E& e, F&& f) {
  using X = sql::SqlExpr;
  if (auto* b = e.template as<X::BinaryOp>()) {
    f(*b->left);
    f(*b->right);
  } else if (auto* u = e.template as<X::UnaryOp>()) {
    f(*u->expr);
  } else if (auto* c = e.template as<X::Case>()) {
    for (auto& [w, t] : c->when_then) {
      f(w);
      f(t);
    }
    if (c->else_expr) f(**c->else_expr);
  } else if (auto* bt = e.template as<X::Between>()) {
    f(*bt->low);
    f(*bt->high);
  } else if (auto* fn = e.template as<X::Function>()) {
    for (auto& a : fn->args) f(a);
  } else if (auto* cs = e.template as<X::Cast>()) {
    f(*cs->expr);
  } else if (auto* p = e.template as<X::Paren>()) {
    f(*p->expr);
  } else if (auto* ai = e.template as<X::ArrayIndex>()) {
    f(*ai->array);
    f(*ai->index);
  } else if (auto* er = e.template as<X::ExplodeRename>()) {
    f(*er->inner);
  } else if (auto* w = e.template as<X::Window>()) {
    for (auto& a : w->args) f(a);
  } else if (auto* in = e.template as<X::InSubquery>(); in && in->left) {
    f(**in->left);
  }
}

// COUNT, SUM, AVG, MIN, MAX, COLLECT_SET, COLLECT_LIST, COUNT_DISTINCT,
// PERCENTILE_APPROX in any case.
bool is_aggregate_function_name(std::string_view name);

// True when the expression holds an aggregate call or a window anywhere
// outside its subqueries.
bool expr_contains_aggregate_or_window(const sql::SqlExpr& expr);

bool expr_contains_window(const sql::SqlExpr& expr);

// True when the statement needs a stage this executor does not run yet
// (windows outside the select list's window items, several windows in one
// expression): such statements fail
// with the unsupported error rather than being answered by plain projection.
bool needs_unbuilt_stage(const sql::SelectStatement& stmt);

}  // namespace zarn::query

// The key pair of a JOIN ON condition: the first conjunct that equates two
// column references, and the other conjuncts as one residual condition.
// Which join input an operand belongs to is decided by the caller from its
// qualifier and the columns of the inputs, never from its place around '='.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

struct JoinKeyColumn {
  std::string column;                      // without qualifier or quotes
  std::optional<std::string> qualifier;    // text before the last '.'
};

struct JoinKeyPair {
  JoinKeyColumn left;   // operand written left of '='
  JoinKeyColumn right;
};

struct EquiJoinKeys {
  JoinKeyPair keys;
  std::optional<sql::SqlExpr> residual;
};

// Errors (unsupported): "JOIN key must be a column reference".
Result<JoinKeyColumn> parse_join_key_column(const sql::SqlExpr& e);
// Errors (unsupported): "JOIN ON clause must be a simple equality" and those
// of parse_join_key_column.
Result<JoinKeyPair> parse_equi_join_condition(const sql::SqlExpr& e);
// Error (unsupported): "No equijoin condition found in JOIN ON clause".
Result<EquiJoinKeys> extract_equi_join_keys(const sql::SqlExpr& on);

// Clones of the AND-conjuncts, left to right; a parenthesised expression is
// one conjunct.
std::vector<sql::SqlExpr> split_conjuncts(const sql::SqlExpr& e);
// The conjuncts joined by AND, left-deep; none when the list is empty.
std::optional<sql::SqlExpr> and_all(std::vector<sql::SqlExpr> conjuncts);
// The same over copies of the conjuncts pointed at.
std::optional<sql::SqlExpr> and_all(const std::vector<const sql::SqlExpr*>& conjuncts);

// Calls f on the text of every column reference of an expression outside
// its subqueries (plain columns, the columns of LIKE, REGEXP, IN, BETWEEN,
// IS NULL, window partitions and orders); E is SqlExpr or const SqlExpr.
template <class E, class F>
void for_each_column_reference(E& e, F&& f) {
  using X = sql::SqlExpr;
  std::vector<E*> stack{&e};
  while (!stack.empty()) {
    E* x = stack.back();
    stack.pop_back();
    if (auto* c = x->template as<X::Column>()) f(c->name);
    else if (auto* l = x->template as<X::Like>()) f(l->column);
    else if (auto* r = x->template as<X::Regexp>()) f(r->column);
    else if (auto* in = x->template as<X::In>()) f(in->column);
    else if (auto* is = x->template as<X::InSubquery>()) f(is->column);
    else if (auto* bt = x->template as<X::Between>()) f(bt->column);
    else if (auto* nl = x->template as<X::IsNull>()) f(nl->column);
    else if (auto* w = x->template as<X::Window>()) {
      for (auto& p : w->partition_by) f(p);
      for (auto& o : w->order_by) {
        if (o.expr) stack.push_back(&*o.expr);
        else f(o.column);
      }
    }
    for_each_child(*x, [&](E& ch) { stack.push_back(&ch); });
  }
}

// Every column name an expression reads outside its subqueries, as written
// (qualifiers kept), each once.
std::vector<std::string> expr_column_names(const sql::SqlExpr& e);

}  // namespace zarn::query::joins

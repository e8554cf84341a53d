// A walk over every node of a statement tree (statements, SELECT bodies,
// FROM items, expressions) with an explicit stack instead of recursion:
// operator chains and set-operation chains of the parser are thousands of
// levels deep. `visit(node, depth, tag)` runs on a node before its children
// are taken; it may replace a FROM item in place (its new children are then
// walked) and may change `tag`, which the node's children inherit. A visit
// that fails ends the walk with its error.
#pragma once

#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

using TreeNode = std::variant<sql::SqlStatement*, sql::SelectStatement*, sql::FromItem*, sql::SqlExpr*>;

namespace detail {

template <class Tag>
struct WalkItem {
  TreeNode node;
  size_t depth;
  Tag tag;
};

template <class Tag>
void push_order_by(std::vector<WalkItem<Tag>>& out, std::vector<sql::OrderByClause>& list, size_t d, const Tag& t) {
  for (auto& o : list)
    if (o.expr) out.push_back({&*o.expr, d, t});
}

template <class Tag>
void push_children(std::vector<WalkItem<Tag>>& out, TreeNode node, size_t d, const Tag& t) {
  using S = sql::SqlStatement;
  using E = sql::SqlExpr;
  auto expr = [&](sql::SqlExpr& e) { out.push_back({&e, d, t}); };
  if (auto** sp = std::get_if<sql::SqlStatement*>(&node)) {
    sql::SqlStatement& s = **sp;
    auto stmt = [&](sql::SqlStatement& c) { out.push_back({&c, d, t}); };
    if (auto* sel = s.as<sql::SelectStatement>()) out.push_back({sel, d, t});
    else if (auto* u = s.as<sql::UnionStatement>()) {
      stmt(*u->left);
      stmt(*u->right);
      push_order_by(out, u->order_by, d, t);
    } else if (auto* v = s.as<S::CreateView>()) out.push_back({&v->stmt, d, t});
    else if (auto* i = s.as<S::InsertSelect>()) stmt(*i->query);
    else if (auto* o = s.as<S::InsertOverwrite>()) stmt(*o->query);
    else if (auto* c = s.as<S::CreateTableAs>()) stmt(*c->query);
    else if (auto* h = s.as<S::HiveMultiInsert>()) for (auto& each : h->inserts) stmt(each);
    else if (auto* e = s.as<S::Explain>()) stmt(*e->stmt);
    else if (auto* c2 = s.as<S::Cte>()) {
      stmt(*c2->body);
      stmt(*c2->main);
    }
  } else if (auto** selp = std::get_if<sql::SelectStatement*>(&node)) {
    sql::SelectStatement& s = **selp;
    for (auto& c : s.columns) {
      if (auto* r = std::get_if<sql::SelectColumn::AllReplace>(&c.item)) {
        for (auto& [e, name] : r->replacements) expr(e);
      } else if (auto* x = std::get_if<sql::SelectColumn::Expression>(&c.item)) {
        expr(x->expr);
      } else if (auto* w = std::get_if<sql::SelectColumn::WindowFunction>(&c.item)) {
        if (w->wrapper) expr(*w->wrapper);
        push_order_by(out, w->order_by, d, t);
      }
    }
    if (s.from) out.push_back({&*s.from, d, t});
    for (auto& j : s.joins) {
      out.push_back({&j.right, d, t});
      expr(j.on);
    }
    if (s.where_clause) expr(*s.where_clause);
    for (auto& g : s.group_by_exprs)
      if (g) expr(*g);
    if (s.having) expr(*s.having);
    push_order_by(out, s.order_by, d, t);
  } else if (auto** fp = std::get_if<sql::FromItem*>(&node)) {
    sql::FromItem& f = **fp;
    if (auto* sub = std::get_if<sql::FromItem::Subquery>(&f.source)) out.push_back({&*sub->stmt, d, t});
    else if (auto* ex = std::get_if<sql::FromItem::LateralExplode>(&f.source)) expr(ex->expr);
    else if (auto* pe = std::get_if<sql::FromItem::LateralPosExplode>(&f.source)) expr(pe->expr);
    else if (auto* st = std::get_if<sql::FromItem::LateralStack>(&f.source)) for (auto& v : st->values) expr(v);
  } else {
    sql::SqlExpr& e = *std::get<sql::SqlExpr*>(node);
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, E::BinaryOp>) {
            expr(*v.left);
            expr(*v.right);
          } else if constexpr (std::is_same_v<T, E::UnaryOp> || std::is_same_v<T, E::Cast> ||
                               std::is_same_v<T, E::Paren>) {
            expr(*v.expr);
          } else if constexpr (std::is_same_v<T, E::InSubquery> || std::is_same_v<T, E::ExistsSubquery> ||
                               std::is_same_v<T, E::ScalarSubquery>) {
            if constexpr (std::is_same_v<T, E::InSubquery>) {
              if (v.left) expr(**v.left);
            }
            out.push_back({&*v.stmt, d, t});
          } else if constexpr (std::is_same_v<T, E::Case>) {
            for (auto& [when, then] : v.when_then) {
              expr(when);
              expr(then);
            }
            if (v.else_expr) expr(**v.else_expr);
          } else if constexpr (std::is_same_v<T, E::Between>) {
            expr(*v.low);
            expr(*v.high);
          } else if constexpr (std::is_same_v<T, E::Function>) {
            for (auto& a : v.args) expr(a);
          } else if constexpr (std::is_same_v<T, E::ArrayIndex>) {
            expr(*v.array);
            expr(*v.index);
          } else if constexpr (std::is_same_v<T, E::ExplodeRename>) {
            expr(*v.inner);
          } else if constexpr (std::is_same_v<T, E::Window>) {
            for (auto& a : v.args) expr(a);
            push_order_by(out, v.order_by, d, t);
          }
        },
        e.node);
  }
}

}  // namespace detail

template <class Tag, class Visit>
Status walk_tree(TreeNode root, Tag tag, Visit&& visit) {
  std::vector<detail::WalkItem<Tag>> stack{{root, 0, std::move(tag)}};
  while (!stack.empty()) {
    detail::WalkItem<Tag> item = std::move(stack.back());
    stack.pop_back();
    ZARN_TRY(visit(item.node, item.depth, item.tag));
    detail::push_children(stack, item.node, item.depth + 1, item.tag);
  }
  return ok_status();
}

// The executor's walks over a statement (the evaluator, the shape tests,
// the filter conversions) recurse once per level of its tree; a tree deeper
// than this (a chain of thousands of ORs is one level per link) is refused
// before it could exhaust the stack. Error: "Statement nests too deeply to
// run (more than {} levels)" (invalid input).
inline constexpr size_t kMaxExecutableDepth = 4000;
Status check_executable_depth(sql::SqlStatement& stmt);

}  // namespace zarn::query

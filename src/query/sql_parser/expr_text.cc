/*
 * Answers questions about a parsed statement by walking its tree without changing it: how an
 * expression reads as text, which columns are used, and where window calls sit. The column
 * collectors for expressions, SELECTs and whole statements call one another and append to one
 * shared vector, duplicates included, which the public functions sort and thin out at the end. A
 * source that cannot be examined puts kUnknownNames in that vector, and required_select_columns
 * then gives up on a precise list. The window functions share one walker and differ in the
 * callback that decides whether to stop.
 */
#include "query/sql_parser/expr_text.h"

#include <algorithm>

#include "common/ascii.h"

namespace zarn::sql {

using E = SqlExpr;

// Cuts at the last dot, so both "t.x" and "db.t.x" give "x". The result is a view into the
// caller's text and must not outlive it.
std::string_view bare_column_name(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Builds the text recursively from the operands' texts. Grouping is printed just where the tree
// holds a Paren node, so (a + b) * c keeps its parentheses while the operator branch adds none of
// its own.
std::string expr_text(const SqlExpr& e) {
  if (const auto* c = e.as<E::Column>()) return c->name;
  if (const auto* l = e.as<E::Literal>()) return l->value.debug();
  if (const auto* b = e.as<E::BinaryOp>()) {
    std::string_view op = "?";
    switch (b->op) {
      case BinaryOperator::Add: op = "+"; break;
      case BinaryOperator::Sub: op = "-"; break;
      case BinaryOperator::Mul: op = "*"; break;
      case BinaryOperator::Div: op = "/"; break;
      case BinaryOperator::Mod: op = "%"; break;
      default: break;
    }
    return expr_text(*b->left) + " " + std::string(op) + " " + expr_text(*b->right);
  }
  if (const auto* f = e.as<E::Function>()) {
    // Null tests are held as one-argument functions with reserved names. They print after their
    // argument, with the name as stored, instead of in call form.
    if ((f->name == kIsNullCall || f->name == kIsNotNullCall) && f->args.size() == 1)
      return expr_text(f->args[0]) + " " + f->name;
    std::string out;
    out += ascii_upper(f->name);
    out.push_back('(');
    for (size_t i = 0; i < f->args.size(); ++i) {
      if (i) out.append(", ");
      out.append(expr_text(f->args[i]));
    }
    out.push_back(')');
    return out;
  }
  if (const auto* c = e.as<E::Cast>())
    return "CAST(" + expr_text(*c->expr) + " AS " + std::string(storage::data_type_name(c->data_type)) + ")";
  if (const auto* p = e.as<E::Paren>()) return "(" + expr_text(*p->expr) + ")";
  return debug_text(e);
}

// True when there is at least one unmodified star and no star variant that excludes, replaces or
// selects columns. Ordinary items beside the star do not matter, so "*, a" still counts; an empty
// list gives false.
bool select_is_plain_star(const std::vector<SelectColumn>& columns) {
  bool star = false;
  for (const auto& c : columns) {
    if (c.as<SelectColumn::AllExclude>() || c.as<SelectColumn::AllReplace>() || c.as<SelectColumn::Columns>())
      return false;
    if (c.as<SelectColumn::All>()) star = true;
  }
  return star;
}

namespace {

// Declared ahead because statements and SELECTs nest in each other, so the two collectors are
// mutually recursive.
void collect_subquery_names(const SelectStatement& s, std::vector<std::string>& out);

// Goes through both sides of a union and both parts of a CTE, since an outer reference may sit in
// any of them. Any other kind of statement adds the kUnknownNames marker instead of names.
void collect_statement_names(const SqlStatement& st, std::vector<std::string>& out) {
  if (const auto* s = st.as<SelectStatement>()) collect_subquery_names(*s, out);
  else if (const auto* u = st.as<UnionStatement>()) {
    collect_statement_names(*u->left, out);
    collect_statement_names(*u->right, out);
    for (const auto& o : u->order_by) {
      // An ORDER BY item carries either an expression to walk or a plain column name; the
      // expression takes precedence when present.
      if (o.expr) collect_expr_columns_into(*o.expr, out);
      else out.emplace_back(bare_column_name(o.column));
    }
  } else if (const auto* c = st.as<SqlStatement::Cte>()) {
    collect_statement_names(*c->body, out);
    collect_statement_names(*c->main, out);
  } else {
    out.emplace_back(kUnknownNames);
  }
}

// Every name anywhere in a subquery, nested ones included: any of them may
// be an outer reference, bare or qualified, in any clause (names the outer
// table lacks are not read). A source whose text this walker cannot see
// into adds kUnknownNames.
void collect_subquery_names(const SelectStatement& s, std::vector<std::string>& out) {
  using C = SelectColumn;
  auto bare = [&](std::string_view name) { out.emplace_back(bare_column_name(name)); };
  for (const auto& col : s.columns) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, C::AllReplace>) {
            // The expressions that replace columns are walked, because they can read outer columns
            // too.
            for (const auto& r : n.replacements) collect_expr_columns_into(r.first, out);
          } else if constexpr (std::is_same_v<T, C::Column>) bare(n.name);
          else if constexpr (std::is_same_v<T, C::ColumnAlias>) bare(n.column);
          else if constexpr (std::is_same_v<T, C::Aggregate>) {
            // The "*" of COUNT(*) has to be skipped: it is the same text as kUnknownNames, so
            // adding it would make the whole column list count as unknown.
            if (n.column && *n.column != "*") bare(*n.column);
          } else if constexpr (std::is_same_v<T, C::Expression>) collect_expr_columns_into(n.expr, out);
          else if constexpr (std::is_same_v<T, C::WindowFunction>) {
            // A window item contributes its arguments, partition keys, sort keys and, when it has
            // one, the expression wrapped around the call.
            for (const auto& a : n.args) bare(a);
            for (const auto& p : n.partition_by) bare(p);
            for (const auto& o : n.order_by) {
              if (o.expr) collect_expr_columns_into(*o.expr, out);
              else bare(o.column);
            }
            if (n.wrapper) collect_expr_columns_into(*n.wrapper, out);
          }
          // All, AllExclude, Columns: the subquery's own columns.
        },
        col.item);
  }
  if (s.distinct_on)
    for (const auto& d : *s.distinct_on) bare(d);
  if (s.from) {
    // A subquery in FROM is searched to its full depth; other FROM sources add no names at this
    // point.
    if (const auto* sub = s.from->as<FromItem::Subquery>()) collect_statement_names(*sub->stmt, out);
  }
  for (const auto& j : s.joins) {
    // The ON condition is read for each join, whatever its right side is. Lateral sources then add
    // the expressions they expand.
    collect_expr_columns_into(j.on, out);
    if (const auto* sub = j.right.as<FromItem::Subquery>()) collect_statement_names(*sub->stmt, out);
    else if (const auto* x = j.right.as<FromItem::LateralExplode>()) collect_expr_columns_into(x->expr, out);
    else if (const auto* x = j.right.as<FromItem::LateralPosExplode>()) collect_expr_columns_into(x->expr, out);
    else if (const auto* x = j.right.as<FromItem::LateralStack>())
      for (const auto& v : x->values) collect_expr_columns_into(v, out);
  }
  if (s.where_clause) collect_expr_columns_into(*s.where_clause, out);
  for (size_t i = 0; i < s.group_by.size(); ++i) {
    // group_by_exprs runs parallel to group_by but may be shorter or hold empty entries, so the
    // index test must come before the access. Without an expression the key is a plain name.
    if (i < s.group_by_exprs.size() && s.group_by_exprs[i]) collect_expr_columns_into(*s.group_by_exprs[i], out);
    else bare(s.group_by[i]);
  }
  if (s.having) collect_expr_columns_into(*s.having, out);
  for (const auto& o : s.order_by) {
    if (o.expr) collect_expr_columns_into(*o.expr, out);
    else bare(o.column);
  }
}

}  // namespace

// Picks the branch for the node's type at compile time and recurses into the children. Names are
// appended unsorted, with repeats, and the vector is not cleared, so one vector can gather several
// clauses. The resolved full-text nodes and the full-text scores add "_id", as they carry no
// column reference that would bring it in.
void collect_expr_columns_into(const SqlExpr& e, std::vector<std::string>& out) {
  auto bare = [&](const std::string& name) { out.emplace_back(bare_column_name(name)); };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, E::Column>) bare(n.name);
        else if constexpr (std::is_same_v<T, E::Between>) {
          // The tested column is stored as a name, while the two bounds are expressions of their
          // own: a BETWEEN b AND c + 1 adds a, b and c.
          bare(n.column);
          collect_expr_columns_into(*n.low, out);
          collect_expr_columns_into(*n.high, out);
        } else if constexpr (std::is_same_v<T, E::Like> || std::is_same_v<T, E::Regexp> ||
                             std::is_same_v<T, E::In> || std::is_same_v<T, E::IsNull>)
          bare(n.column);
        else if constexpr (std::is_same_v<T, E::InSubquery>) {
          // The left side of IN is an expression when one is stored, and otherwise the plain
          // column name. The subquery's names follow in either case, since it may refer to outer
          // columns.
          if (n.left) collect_expr_columns_into(**n.left, out);
          else bare(n.column);
          collect_subquery_names(*n.stmt, out);
        }
        else if constexpr (std::is_same_v<T, E::BinaryOp>) {
          collect_expr_columns_into(*n.left, out);
          collect_expr_columns_into(*n.right, out);
        } else if constexpr (std::is_same_v<T, E::ArrayIndex>) {
          collect_expr_columns_into(*n.array, out);
          collect_expr_columns_into(*n.index, out);
        } else if constexpr (std::is_same_v<T, E::UnaryOp> || std::is_same_v<T, E::Cast> ||
                             std::is_same_v<T, E::Paren>)
          collect_expr_columns_into(*n.expr, out);
        else if constexpr (std::is_same_v<T, E::Case>) {
          // Conditions and results are collected from all branches, because which branch applies
          // is known only per row.
          for (const auto& [cond, result] : n.when_then) {
            collect_expr_columns_into(cond, out);
            collect_expr_columns_into(result, out);
          }
          if (n.else_expr) collect_expr_columns_into(**n.else_expr, out);
        } else if constexpr (std::is_same_v<T, E::Function>) {
          for (const auto& a : n.args) collect_expr_columns_into(a, out);
        } else if constexpr (std::is_same_v<T, E::Window>) {
          // Besides its arguments, a window call reads its partition and sort keys, so those count
          // as column reads too.
          for (const auto& a : n.args) collect_expr_columns_into(a, out);
          for (const auto& p : n.partition_by) bare(p);
          for (const auto& o : n.order_by) {
            if (o.expr) collect_expr_columns_into(*o.expr, out);
            else bare(o.column);
          }
        } else if constexpr (std::is_same_v<T, E::FtsResolved> || std::is_same_v<T, E::FtsScore> ||
                             std::is_same_v<T, E::FtsScoreResolved>)
          out.emplace_back("_id");
        else if constexpr (std::is_same_v<T, E::ExistsSubquery> || std::is_same_v<T, E::ScalarSubquery>) {
          collect_subquery_names(*n.stmt, out);
        }
        // Literal, FtsMatch, Variable, ArrayLiteral, TopkDistance, ExplodeRename: nothing.
      },
      e.node);
}

namespace {

// std::unique removes only neighbouring duplicates, so the sort has to come first: b, a, b becomes
// a, b, b and then a, b.
void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// Gives an empty list when there is no WHERE clause. "_id" and the kUnknownNames marker are not
// filtered out, so a caller can meet either among the names.
std::vector<std::string> where_clause_columns(const SelectStatement& s) {
  std::vector<std::string> out;
  if (s.where_clause) collect_expr_columns_into(*s.where_clause, out);
  sort_unique(out);
  return out;
}

// Gathers names from every clause into one vector and decides at the end. SELECT t.a, COUNT(*) ...
// WHERE b > 1 gives a and b. The result is empty-handed, meaning every column, in three cases: a
// star item, an unknown source, or no name at all.
std::optional<std::vector<std::string>> required_select_columns(const SelectStatement& s) {
  using C = SelectColumn;
  std::vector<std::string> out;
  bool every_column = false, row_id_used = false;
  // "_id" as a selected column or aggregate argument is noted in a flag and added after the other
  // names.
  auto add_plain = [&](std::string_view name) {
    std::string_view b = bare_column_name(name);
    if (b == "_id") row_id_used = true;
    else out.emplace_back(b);
  };
  // Used for window items, plain grouping keys and DISTINCT ON, where "_id" is dropped and does
  // not request the row id by itself.
  auto add_unless_id = [&](std::string_view name) {
    std::string_view b = bare_column_name(name);
    if (b != "_id") out.emplace_back(b);
  };
  for (const auto& col : s.columns) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, C::All> || std::is_same_v<T, C::AllExclude> ||
                        std::is_same_v<T, C::AllReplace> || std::is_same_v<T, C::Columns>)
            every_column = true;
          else if constexpr (std::is_same_v<T, C::Column>) add_plain(n.name);
          else if constexpr (std::is_same_v<T, C::ColumnAlias>) add_plain(n.column);
          else if constexpr (std::is_same_v<T, C::Aggregate>) {
            // COUNT(*) and COUNT(1) read nothing.
            if (n.column && *n.column != "*" && !(n.column->size() && (*n.column)[0] >= '0' && (*n.column)[0] <= '9'))
              add_plain(*n.column);
          } else if constexpr (std::is_same_v<T, C::Expression>) {
            // This appends straight to `out`, so an "_id" inside an expression is kept, unlike in
            // add_unless_id.
            collect_expr_columns_into(n.expr, out);
          } else {
            // Literal arguments are stored as value debug texts: skip them.
            for (const auto& a : n.args) {
              bool literal_text = (a.size() >= 3 && a.compare(0, 3, "Int") == 0) ||
                                  (a.size() > 4 && a.compare(0, 5, "Float") == 0);
              if (!literal_text) add_unless_id(a);
            }
            for (const auto& p : n.partition_by) add_unless_id(p);
            for (const auto& o : n.order_by) add_unless_id(o.column);
          }
        },
        col.item);
  }
  if (s.where_clause) collect_expr_columns_into(*s.where_clause, out);
  for (const auto& o : s.order_by) {
    if (o.expr) collect_expr_columns_into(*o.expr, out);
    else out.emplace_back(bare_column_name(o.column));
  }
  for (size_t i = 0; i < s.group_by.size(); ++i) {
    if (i < s.group_by_exprs.size() && s.group_by_exprs[i]) collect_expr_columns_into(*s.group_by_exprs[i], out);
    else add_unless_id(s.group_by[i]);
  }
  if (s.having) collect_expr_columns_into(*s.having, out);
  for (const auto& j : s.joins) {
    collect_expr_columns_into(j.on, out);
    if (const auto* x = j.right.as<FromItem::LateralExplode>()) collect_expr_columns_into(x->expr, out);
    else if (const auto* x = j.right.as<FromItem::LateralPosExplode>()) collect_expr_columns_into(x->expr, out);
    else if (const auto* x = j.right.as<FromItem::LateralStack>())
      for (const auto& v : x->values) collect_expr_columns_into(v, out);
  }
  if (s.distinct_on)
    for (const auto& d : *s.distinct_on) add_unless_id(d);
  // Runs after all clauses have been walked, because any of them may hold a subquery that adds the
  // marker.
  if (every_column || std::find(out.begin(), out.end(), kUnknownNames) != out.end()) return std::nullopt;
  if (row_id_used) out.emplace_back("_id");
  sort_unique(out);
  // SELECT COUNT(*) with no other clause reads no named column and ends here, so callers get the
  // same answer as for a star.
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// Depth-first, left to right through the variants that may hold a window
// call; `visit` returns true to stop.
template <class F>
bool walk_windows(const SqlExpr& e, bool through_case, F& visit) {
  // A window call is handed to the callback and not searched further, so calls within its own
  // arguments are not seen. A true result travels up through the || chains and ends the whole
  // walk.
  if (const auto* w = e.as<E::Window>()) return visit(*w);
  if (const auto* b = e.as<E::BinaryOp>())
    return walk_windows(*b->left, through_case, visit) || walk_windows(*b->right, through_case, visit);
  if (const auto* u = e.as<E::UnaryOp>()) return walk_windows(*u->expr, through_case, visit);
  if (const auto* c = e.as<E::Cast>()) return walk_windows(*c->expr, through_case, visit);
  if (const auto* p = e.as<E::Paren>()) return walk_windows(*p->expr, through_case, visit);
  if (const auto* f = e.as<E::Function>()) {
    for (const auto& a : f->args)
      if (walk_windows(a, through_case, visit)) return true;
    return false;
  }
  // With through_case false, a CASE is skipped as a whole, conditions and results alike.
  if (const auto* c = e.as<E::Case>(); c && through_case) {
    for (const auto& [cond, result] : c->when_then)
      if (walk_windows(cond, through_case, visit) || walk_windows(result, through_case, visit)) return true;
    return c->else_expr && walk_windows(**c->else_expr, through_case, visit);
  }
  // Other kinds end the walk here, subqueries among them, so window calls inside a subquery are
  // not found.
  return false;
}

}  // namespace

// Copies the window part of the leftmost call, CASE branches included: for SUM(x) OVER (...) +
// RANK() OVER (...) it is that of SUM. The call's arguments are not part of the spec, and without
// a window call the result is empty.
std::optional<WindowSpec> first_window_spec(const SqlExpr& e) {
  std::optional<WindowSpec> spec;
  auto visit = [&](const E::Window& w) {
    spec = WindowSpec{w.name, w.partition_by, w.order_by, w.frame};
    return true;
  };
  walk_windows(e, true, visit);
  return spec;
}

// Adds to the caller's count without resetting it, so totals can run over several expressions. The
// callback returns false to keep the walk going through all calls.
void count_window_calls(const SqlExpr& e, size_t& count) {
  auto visit = [&](const E::Window&) {
    ++count;
    return false;
  };
  walk_windows(e, true, visit);
}

// Takes the arguments of the first window call outside any CASE; a call found only inside a CASE
// gives an empty list. Columns keep their qualifier, and literals use the debug form such as
// Int64(1). Other arguments are left out, so positions can shift: LAG(a + 1, 2) gives just
// Int64(2).
std::vector<std::string> window_argument_texts(const SqlExpr& e) {
  std::vector<std::string> texts;
  if (!first_window_spec(e)) return texts;
  auto visit = [&](const E::Window& w) {
    for (const auto& a : w.args) {
      if (const auto* c = a.as<E::Column>()) texts.push_back(c->name);
      else if (const auto* l = a.as<E::Literal>()) texts.push_back(l->value.debug());
    }
    return true;
  };
  walk_windows(e, false, visit);
  return texts;
}

}  // namespace zarn::sql

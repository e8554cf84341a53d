/*
 * Finds where a statement reads a named WITH table, points those places at a substitute, and trims
 * the definition's SELECT list to the columns the statement needs. Trimming takes two read-only
 * passes over the main statement: the first collects the prefixes under which the table is known,
 * and the second uses that set to gather the columns named through them. It has to run before the
 * references are rewritten, because both passes recognise the table by its name. A separate helper
 * renames a result batch's columns by position.
 */
#include "query/executor/cte/cte_references.h"

#include <arrow/api.h>

#include <cctype>
#include <set>

#include "common/ascii.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/select_shape.h"

namespace zarn::query {

namespace {

using S = sql::SqlStatement;
using E = sql::SqlExpr;

// One walk serves three uses: with neither inline_stmt nor replacement it only counts, with
// inline_stmt each match becomes a subquery holding its own copy, and with replacement each match
// names another table. inline_stmt wins when both are given. The members point into the caller's
// arguments, so a Walker must not outlive the call.
struct Walker {
  std::string_view name;
  const S* inline_stmt;
  const std::optional<std::string>& replacement;
  size_t count = 0;

  bool matches(std::string_view table) const { return iequals_ascii(table, name); }

  void from(sql::FromItem& item) {
    if (auto* t = std::get_if<sql::FromItem::Table>(&item.source)) {
      if (!matches(t->table)) return;
      ++count;
      // Taken before the assignment, which destroys the Table that t points to. Keeping the old
      // name as alias lets qualified columns still resolve: FROM c becomes FROM (body) c, and c.a
      // keeps its meaning. The substitute is not walked, so references inside it stay as they are.
      std::string alias = t->alias.value_or(t->table);
      if (inline_stmt) item.source = sql::FromItem::Subquery{sql::Box<S>(*inline_stmt), std::move(alias)};
      else if (replacement) item.source = sql::FromItem::Table{*replacement, std::move(alias)};
    } else if (auto* q = std::get_if<sql::FromItem::Subquery>(&item.source)) {
      statement(*q->stmt);
    }
  }

  void expr(E& e) {
    if (auto* in = e.as<E::InSubquery>()) select(*in->stmt);
    else if (auto* ex = e.as<E::ExistsSubquery>()) select(*ex->stmt);
    else if (auto* sc = e.as<E::ScalarSubquery>()) select(*sc->stmt);
    for_each_child(e, [&](E& c) { expr(c); });
  }

  void select(sql::SelectStatement& s) {
    if (s.from) from(*s.from);
    for (auto& j : s.joins) {
      from(j.right);
      expr(j.on);
    }
    for (auto& c : s.columns) {
      if (auto* r = std::get_if<sql::SelectColumn::AllReplace>(&c.item))
        for (auto& [x, n] : r->replacements) expr(x);
      if (auto* x = std::get_if<sql::SelectColumn::Expression>(&c.item)) expr(x->expr);
      if (auto* w = std::get_if<sql::SelectColumn::WindowFunction>(&c.item); w && w->wrapper) expr(*w->wrapper);
    }
    for (auto& g : s.group_by_exprs)
      if (g) expr(*g);
    if (s.where_clause) expr(*s.where_clause);
    if (s.having) expr(*s.having);
    for (auto& o : s.order_by)
      if (o.expr) expr(*o.expr);
  }

  void statement(S& s) {
    if (auto* sel = s.as<sql::SelectStatement>()) select(*sel);
    else if (auto* u = s.as<sql::UnionStatement>()) {
      statement(*u->left);
      statement(*u->right);
    } else if (auto* v = s.as<S::CreateView>()) select(v->stmt);
    else if (auto* is = s.as<S::InsertSelect>()) statement(*is->query);
    else if (auto* io = s.as<S::InsertOverwrite>()) statement(*io->query);
    else if (auto* ct = s.as<S::CreateTableAs>()) statement(*ct->query);
    else if (auto* hm = s.as<S::HiveMultiInsert>()) {
      for (auto& i : hm->inserts) statement(i);
    } else if (auto* ex = s.as<S::Explain>()) statement(*ex->stmt);
    else if (auto* oc = s.as<S::InsertOnConflict>()) {
      if (oc->do_update)
        for (auto& [c, x] : *oc->do_update) expr(x);
    } else if (auto* d = s.as<S::Delete>()) {
      if (d->where_clause) expr(*d->where_clause);
    } else if (auto* up = s.as<S::Update>()) {
      for (auto& [c, x] : up->assignments) expr(x);
      if (up->where_clause) expr(*up->where_clause);
    } else if (auto* cte = s.as<S::Cte>()) {
      // A nested WITH of the same name hides the outer one, so nothing inside it is counted or
      // rewritten.
      if (matches(cte->name)) return;
      statement(*cte->body);
      statement(*cte->main);
    }
  }
};

// The form in which names are compared: outer double quotes gone, ASCII letters lowered, so
// "Price" and price meet as price. Names must pass through here both when stored in the sets and
// when looked up.
std::string folded(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return ascii_lower(s);
}

// The statements of main that carry queries, with `visit` called on every
// SELECT (subqueries in FROM included; expression subqueries are the
// visitor's to follow). With `hide`, a nested WITH of the same name is not
// entered.
template <class Visit>
void for_each_select(const S& s, std::string_view name, bool hide, bool dml, Visit&& visit) {
  auto again = [&](const S& x) { for_each_select(x, name, hide, dml, visit); };
  if (auto* sel = s.as<sql::SelectStatement>()) visit(*sel);
  else if (auto* u = s.as<sql::UnionStatement>()) {
    again(*u->left);
    again(*u->right);
  } else if (auto* v = s.as<S::CreateView>()) visit(v->stmt);
  else if (auto* is = s.as<S::InsertSelect>()) again(*is->query);
  else if (auto* io = s.as<S::InsertOverwrite>()) again(*io->query);
  else if (auto* ct = s.as<S::CreateTableAs>()) again(*ct->query);
  else if (auto* hm = s.as<S::HiveMultiInsert>()) {
    for (const auto& i : hm->inserts) again(i);
  } else if (auto* ex = s.as<S::Explain>()) again(*ex->stmt);
  else if (auto* cte = s.as<S::Cte>()) {
    if (hide && iequals_ascii(cte->name, name)) return;
    again(*cte->body);
    again(*cte->main);
  } else if (dml) {
    // DELETE and UPDATE carry expressions only: a SELECT without FROM holds them.
    sql::SelectStatement holder;
    if (auto* d = s.as<S::Delete>()) {
      holder.where_clause = d->where_clause;
    } else if (auto* up = s.as<S::Update>()) {
      for (const auto& [c, x] : up->assignments) holder.columns.emplace_back(sql::SelectColumn::Expression{x, c});
      holder.where_clause = up->where_clause;
    }
    // The holder has no FROM, so its own expressions are never in scope: only qualified names, or
    // subqueries with a scope of their own, can mark a column as needed.
    visit(holder);
  }
}

// Collects the prefixes that can stand before a column of the table: with name sales, FROM Sales s
// gives s and sales. The plain name goes in even when there is an alias, because Needed::in_scope
// looks tables up by name.
struct Qualifiers {
  std::string_view name;
  std::set<std::string> set;

  void from(const sql::FromItem& item) {
    if (auto* t = item.as<sql::FromItem::Table>(); t && iequals_ascii(t->table, name)) {
      set.insert(folded(t->alias.value_or(t->table)));
      set.insert(folded(name));
    } else if (auto* q = item.as<sql::FromItem::Subquery>()) {
      for_each_select(*q->stmt, name, true, false, [&](const sql::SelectStatement& s) { select(s); });
    }
  }
  void select(const sql::SelectStatement& s) {
    if (s.from) from(*s.from);
    for (const auto& j : s.joins) from(j.right);
  }
};

// Gathers what main reads from the table. Visits only ever add to columns or set all, so their
// order does not matter; once all is set, nothing may be pruned.
struct Needed {
  const std::set<std::string>& qualifiers;
  std::set<std::string> columns;
  bool all = false;

  // A table whose name equals a collected alias also counts, which at worst keeps more columns.
  bool in_scope(const sql::SelectStatement& s) const {
    auto named = [&](const sql::FromItem& f) {
      auto* t = f.as<sql::FromItem::Table>();
      return t && qualifiers.count(folded(t->table));
    };
    if (s.from && named(*s.from)) return true;
    for (const auto& j : s.joins)
      if (named(j.right)) return true;
    return false;
  }

  // An unqualified name in a SELECT that reads the table may be one of its columns, so it stops
  // pruning altogether. With qualifiers s and sales, S.Price adds price, t.price adds nothing, and
  // a bare price sets all when scope is true.
  void reference(std::string_view text, bool scope) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
      if (scope) all = true;
      return;
    }
    if (!qualifiers.count(folded(text.substr(0, dot)))) return;
    const std::string column = folded(text.substr(text.rfind('.') + 1));
    if (column == "*") all = true;  // c.* reads every column
    columns.insert(column);
  }

  // These nodes hold their column as text, which for_each_child cannot hand over as an expression.
  // Child expressions keep the given scope, while a subquery's SELECT works out its own.
  void expr(const E& e, bool scope) {
    if (auto* c = e.as<E::Column>()) reference(c->name, scope);
    else if (auto* l = e.as<E::Like>()) reference(l->column, scope);
    else if (auto* r = e.as<E::Regexp>()) reference(r->column, scope);
    else if (auto* in = e.as<E::In>()) reference(in->column, scope);
    else if (auto* n = e.as<E::IsNull>()) reference(n->column, scope);
    else if (auto* b = e.as<E::Between>()) reference(b->column, scope);
    else if (auto* is = e.as<E::InSubquery>()) {
      reference(is->column, scope);
      select(*is->stmt);
    }
    if (auto* ex = e.as<E::ExistsSubquery>()) select(*ex->stmt);
    if (auto* sc = e.as<E::ScalarSubquery>()) select(*sc->stmt);
    for_each_child(e, [&](const E& c) { expr(c, scope); });
  }

  // Lateral expressions belong to the enclosing SELECT and take its scope; a subquery's SELECTs
  // each determine theirs.
  void from(const sql::FromItem& f, bool scope) {
    if (auto* q = f.as<sql::FromItem::Subquery>()) statement(*q->stmt);
    else if (auto* x = f.as<sql::FromItem::LateralExplode>()) expr(x->expr, scope);
    else if (auto* p = f.as<sql::FromItem::LateralPosExplode>()) expr(p->expr, scope);
    else if (auto* st = f.as<sql::FromItem::LateralStack>()) {
      for (const auto& v : st->values) expr(v, scope);
    }
  }

  void select(const sql::SelectStatement& s) {
    using C = sql::SelectColumn;
    const bool scope = in_scope(s);
    if (s.from) from(*s.from, scope);
    for (const auto& j : s.joins) {
      from(j.right, scope);
      expr(j.on, scope);
    }
    for (const auto& c : s.columns) {
      if (c.as<C::All>() || c.as<C::AllExclude>() || c.as<C::Columns>()) {
        if (scope) all = true;
      } else if (auto* r = c.as<C::AllReplace>()) {
        if (scope) all = true;
        for (const auto& [x, n] : r->replacements) expr(x, scope);
      } else if (auto* col = c.as<C::Column>()) {
        reference(col->name, scope);
      } else if (auto* a = c.as<C::ColumnAlias>()) {
        reference(a->column, scope);
      } else if (auto* ag = c.as<C::Aggregate>()) {
        // An argument of * or one starting with a digit, as in COUNT(*) or SUM(1), names no
        // column; passed on, it would set all and stop pruning for nothing.
        if (ag->column && *ag->column != "*" && !(!ag->column->empty() && std::isdigit(static_cast<unsigned char>((*ag->column)[0]))))
          reference(*ag->column, scope);
      } else if (auto* x = c.as<C::Expression>()) {
        expr(x->expr, scope);
      } else if (auto* w = c.as<C::WindowFunction>()) {
        for (const auto& p : w->partition_by) reference(p, scope);
        for (const auto& o : w->order_by) reference(o.column, scope);
        for (const auto& a : w->args) reference(a, scope);
        if (w->wrapper) expr(*w->wrapper, scope);
      }
    }
    if (s.where_clause) expr(*s.where_clause, scope);
    if (s.having) expr(*s.having, scope);
    for (const auto& g : s.group_by) reference(g, scope);
    for (const auto& g : s.group_by_exprs)
      if (g) expr(*g, scope);
    // A plain ORDER BY name may be an output alias or a column of the table. The two are not told
    // apart, so in scope it stops pruning.
    for (const auto& o : s.order_by) {
      if (o.expr) expr(*o.expr, scope);
      else reference(o.column, scope);
    }
  }

  // Hiding is off, so even a nested WITH that redefines the name is entered, which can only keep
  // more columns. The DML flag brings in the expressions of DELETE and UPDATE.
  void statement(const S& s) {
    for_each_select(s, "", false, true, [&](const sql::SelectStatement& sel) { select(sel); });
  }
};

// The name an item is known by outside the body; none for stars and for
// expressions without an alias.
std::optional<std::string> output_name(const sql::SelectColumn& c) {
  using C = sql::SelectColumn;
  if (auto* col = c.as<C::Column>()) return std::string(strip_table_qualifier(col->name));
  if (auto* a = c.as<C::ColumnAlias>()) return a->alias;
  if (auto* ag = c.as<C::Aggregate>()) {
    if (ag->alias) return *ag->alias;
    return std::string(sql::aggregate_function_name(ag->func)) + "(" + ag->column.value_or("*") + ")";
  }
  if (auto* x = c.as<C::Expression>()) return x->alias;
  if (auto* w = c.as<C::WindowFunction>()) return w->alias;
  return std::nullopt;
}

}  // namespace

// For the body SELECT a, b, d FROM t and main SELECT x.a FROM c x WHERE x.b > 1, the qualifiers
// are x and c, the needed columns a and b, and d is dropped. Whenever a check below cannot settle
// what is needed, the body comes back whole.
S prune_cte_body_columns(std::string_view name, const S& body, const S& main) {
  Qualifiers q{name, {}};
  for_each_select(main, name, true, false, [&](const sql::SelectStatement& s) { q.select(s); });
  if (q.set.empty()) return body;
  Needed needed{q.set, {}, false};
  needed.statement(main);
  // SELECT COUNT(*) FROM c names no column but still needs the rows, so an empty set leaves the
  // body whole.
  if (needed.all || needed.columns.empty()) return body;
  const auto* select = body.as<sql::SelectStatement>();
  // DISTINCT compares whole rows: (1, 2) and (1, 3) are two rows, but one once the second column
  // is gone. A set operation is left whole too, since its sides pair their columns by position.
  if (!select || select->distinct || select->distinct_on) return body;
  using C = sql::SelectColumn;
  std::vector<sql::SelectColumn> kept;
  for (const auto& c : select->columns) {
    if (c.as<C::All>() || c.as<C::AllExclude>() || c.as<C::AllReplace>() || c.as<C::Columns>()) return body;
    auto out = output_name(c);
    // An item without a known name is kept, as no reference can be matched against it.
    if (!out || needed.columns.count(folded(*out))) kept.push_back(c);
  }
  if (kept.empty() || kept.size() == select->columns.size()) return body;
  sql::SelectStatement pruned = *select;
  pruned.columns = std::move(kept);
  return S(std::move(pruned));
}

// Returns the number of matches, rewritten ones included; on 0 execute_cte skips the definition.
// With a substitute the statement changes in place, so callers that still need the original pass a
// copy.
size_t count_table_references(S& stmt, std::string_view name, const S* inline_stmt,
                              const std::optional<std::string>& replacement) {
  Walker w{name, inline_stmt, replacement};
  w.statement(stmt);
  return w.count;
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_cte_column_aliases(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                     const std::vector<std::string>& aliases) {
  // Names and columns pair up by position as far as the shorter list goes: three columns and two
  // aliases give a batch of two columns. The arrays are shared with the input, not copied.
  const int n = static_cast<int>(std::min<size_t>(aliases.size(), batch->num_columns()));
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int i = 0; i < n; ++i) {
    const auto& f = batch->schema()->field(i);
    fields.push_back(arrow::field(aliases[i], f->type(), f->nullable()));
    columns.push_back(batch->column(i));
  }
  auto out = arrow::RecordBatch::Make(arrow::schema(fields), batch->num_rows(), columns);
  auto st = out->Validate();
  if (!st.ok()) return invalid_data("Failed to remap CTE columns: {}", st.ToString());
  return out;
}

}  // namespace zarn::query

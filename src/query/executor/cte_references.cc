/*
 * Finds where a parsed statement reads a table of one name and, in the same pass, can replace
 * those reads; separately, it renames the columns of a record batch. The public counting function
 * starts one walker on the statement, and its methods call each other down through statements,
 * SELECTs, FROM items and expressions, sharing a single counter. The tree is changed in place. The
 * batch function shares no state with the walk.
 */
#include "query/executor/cte_references.h"

#include <arrow/api.h>

#include "common/ascii.h"
#include "query/executor/select/select_shape.h"

namespace zarn::query {

namespace {

using S = sql::SqlStatement;
using E = sql::SqlExpr;

struct Walker {
  std::string_view name;
  const S* inline_stmt;
  const std::optional<std::string>& replacement;
  size_t count = 0;

  bool matches(std::string_view table) const { return iequals_ascii(table, name); }

  void from(sql::FromItem& item) {
    if (auto* t = std::get_if<sql::FromItem::Table>(&item.source)) {
      // A match is counted before any rewriting, so the count is the same in counting and
      // rewriting runs. With both inline_stmt and replacement set, inline_stmt wins.
      if (!matches(t->table)) return;
      ++count;
      // Taken before the assignment below, which destroys the Table that t points to. With
      // replacement w1, FROM Sales becomes w1 under the alias Sales, and FROM Sales s keeps s.
      std::string alias = t->alias.value_or(t->table);
      // The inserted copy is not walked afterwards, so a body that reads the same name is neither
      // rewritten again nor expanded without end.
      if (inline_stmt) item.source = sql::FromItem::Subquery{sql::Box<S>(*inline_stmt), std::move(alias)};
      else if (replacement) item.source = sql::FromItem::Table{*replacement, std::move(alias)};
    } else if (auto* q = std::get_if<sql::FromItem::Subquery>(&item.source)) {
      statement(*q->stmt);
    }
  }

  // A subquery used as an expression has its SELECT entered here; the expression's own children
  // follow, so nested subqueries are reached at any depth.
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
      // Returns before both the body and the main statement, so a WITH that redefines the name
      // adds nothing to the count. Under another name both parts are walked.
      if (matches(cte->name)) return;
      statement(*cte->body);
      statement(*cte->main);
    }
  }
};

}  // namespace

// With neither inline_stmt nor replacement the statement is left as it was. The walker keeps only
// a view and a reference to the arguments, so it must not outlive this call.
size_t count_table_references(S& stmt, std::string_view name, const S* inline_stmt,
                              const std::optional<std::string>& replacement) {
  Walker w{name, inline_stmt, replacement};
  w.statement(stmt);
  return w.count;
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_cte_column_aliases(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                     const std::vector<std::string>& aliases) {
  // Two aliases over three columns give n = 2 and the third column is dropped; three aliases over
  // two columns also give 2 and the last alias is unused.
  const int n = static_cast<int>(std::min<size_t>(aliases.size(), batch->num_columns()));
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int i = 0; i < n; ++i) {
    const auto& f = batch->schema()->field(i);
    // Type and nullability carry over under the new name, and the column arrays are shared with
    // the input batch, not copied.
    fields.push_back(arrow::field(aliases[i], f->type(), f->nullable()));
    columns.push_back(batch->column(i));
  }
  // The row count is passed explicitly, so it survives even when no alias is given and no column
  // remains. Make does not check its arguments, hence the Validate call after it.
  auto out = arrow::RecordBatch::Make(arrow::schema(fields), batch->num_rows(), columns);
  auto st = out->Validate();
  if (!st.ok()) return invalid_data("Failed to remap CTE columns: {}", st.ToString());
  return out;
}

}  // namespace zarn::query

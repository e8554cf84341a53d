// Which names of a subquery are the outer row's (its own FROM and JOIN
// items' scope, derived tables and nested subqueries included), and the
// subquery with them bound to one outer row's values.
#include "query/executor/select/subqueries/subqueries.h"

#include "query/executor/select/subqueries/subquery_internals.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/arrow_support.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/select_shape.h"
#include "storage/api/index_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;
using namespace subquery_internals;

namespace {

// The names the subquery's own FROM and JOIN tables go by: a table's alias,
// its name only when it has none (in `FROM t AS t2`, `t.k` is the outer
// row's: each alias is an instance of its own).
std::vector<std::string> inner_names(const sql::SelectStatement& sub) {
  std::vector<std::string> out;
  auto add = [&](const sql::FromItem& item) {
    if (auto* t = item.as<sql::FromItem::Table>()) {
      out.push_back(t->alias.value_or(t->table));
    } else if (auto* d = item.as<sql::FromItem::DirectFile>()) {
      out.push_back(d->alias.value_or(d->file));
    } else if (auto* q = item.as<sql::FromItem::Subquery>()) {
      out.push_back(q->alias);
    }
  };
  if (sub.from) add(*sub.from);
  for (const auto& j : sub.joins) add(j.right);
  return out;
}

const sql::SelectStatement* subquery_statement(const SqlExpr& e) {
  if (auto* in = e.as<SqlExpr::InSubquery>()) return &*in->stmt;
  if (auto* ex = e.as<SqlExpr::ExistsSubquery>()) return &*ex->stmt;
  if (auto* sc = e.as<SqlExpr::ScalarSubquery>()) return &*sc->stmt;
  return nullptr;
}

sql::SelectStatement* subquery_statement(SqlExpr& e) {
  return const_cast<sql::SelectStatement*>(subquery_statement(std::as_const(e)));
}

// Whether a statement's own scope holds the reference as written: a
// qualified one by the name of one of its FROM or JOIN items, a bare one by
// a column of its tables. A bare name is taken as held where those columns
// are unknown, so that it is never bound to an outer row it may not name.
bool held_by_scope(std::string_view written, const std::vector<std::string>& names,
                   const std::vector<std::string>* columns) {
  std::string_view name = trim_double_quotes(written);
  if (size_t dot = name.find('.'); dot != std::string_view::npos) {
    for (const auto& n : names)
      if (name.substr(0, dot) == n) return true;
    return false;
  }
  if (!columns) return true;
  for (const auto& c : *columns)
    if (c == name) return true;
  return false;
}

// The SELECT bodies of the statement's FROM and JOIN items that are derived
// tables.
std::vector<sql::SelectStatement*> derived_tables(sql::SelectStatement& s) {
  std::vector<sql::SelectStatement*> out;
  auto add = [&](sql::FromItem& item) {
    if (auto* q = std::get_if<sql::FromItem::Subquery>(&item.source))
      if (auto* body = q->stmt->as<sql::SelectStatement>()) out.push_back(body);
  };
  if (s.from) add(*s.from);
  for (auto& j : s.joins) add(j.right);
  return out;
}

std::vector<const sql::SelectStatement*> derived_tables(const sql::SelectStatement& s) {
  auto mutable_list = derived_tables(const_cast<sql::SelectStatement&>(s));
  return {mutable_list.begin(), mutable_list.end()};
}

}  // namespace

namespace subquery_internals {

// The columns of the subquery's own tables (and "_id"); none unless every
// FROM and JOIN item is a table that exists.
std::optional<std::vector<std::string>> own_columns(const sql::SelectStatement& sub, const fs::path& table_path) {
  std::vector<std::string> out{"_id"};
  std::vector<const sql::FromItem*> items;
  if (sub.from) items.push_back(&*sub.from);
  for (const auto& j : sub.joins) items.push_back(&j.right);
  for (const auto* item : items) {
    if (!item->as<sql::FromItem::Table>()) return std::nullopt;
    sql::SelectStatement single;
    single.from = *item;
    auto path = subquery_table_path(single, table_path);
    if (!path || !storage::table_present(*path)) return std::nullopt;
    auto table = get_or_open_table_storage(*path);
    if (!table.ok()) return std::nullopt;
    for (const auto& [name, type] : (*table)->column_schema()) out.push_back(name);
  }
  return out;
}

}  // namespace subquery_internals

const std::string* column_field(const SqlExpr& e) {
  if (auto* n = e.as<SqlExpr::Like>()) return &n->column;
  if (auto* n = e.as<SqlExpr::Regexp>()) return &n->column;
  if (auto* n = e.as<SqlExpr::In>()) return &n->column;
  if (auto* n = e.as<SqlExpr::InSubquery>()) return n->left ? nullptr : &n->column;
  if (auto* n = e.as<SqlExpr::Between>()) return &n->column;
  if (auto* n = e.as<SqlExpr::IsNull>()) return &n->column;
  return nullptr;
}

std::string* column_field(SqlExpr& e) { return const_cast<std::string*>(column_field(std::as_const(e))); }

std::shared_ptr<arrow::Array> outer_column(const arrow::RecordBatch& outer, std::string_view ref) {
  if (auto c = batch_column_by_name(outer, ref)) return c;
  std::string_view name = trim_double_quotes(ref);
  if (name.find('.') != std::string_view::npos) return nullptr;
  std::shared_ptr<arrow::Array> found;
  const auto& fields = outer.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view f = fields[i]->name();
    size_t dot = f.rfind('.');
    if (dot == std::string_view::npos || f.substr(dot + 1) != name) continue;
    if (found) return nullptr;  // ambiguous
    found = outer.column(static_cast<int>(i));
  }
  return found;
}

std::vector<std::string> correlated_outer_columns(const sql::SelectStatement& sub, const arrow::Schema& outer,
                                                  const std::vector<std::string>* inner_columns,
                                                  const fs::path& table_path) {
  std::vector<std::string> refs;
  const std::vector<std::string> inner = inner_names(sub);
  auto add = [&](std::string_view name) {
    for (const auto& r : refs)
      if (r == name) return;
    refs.emplace_back(name);
  };
  auto consider = [&](std::string_view written) {
    std::string_view name = trim_double_quotes(written);
    size_t dot = name.find('.');
    std::string_view part = name;
    if (dot == std::string_view::npos) {
      if (!inner_columns) return;
      for (const auto& c : *inner_columns)
        if (c == name) return;
    } else {
      for (const auto& n : inner)
        if (name.substr(0, dot) == n) return;
      part = name.substr(dot + 1);
    }
    bool is_outer = false;
    for (const auto& f : outer.fields()) {
      std::string_view field = trim_double_quotes(f->name());
      size_t fdot = field.rfind('.');
      is_outer = is_outer || field == name || field == part ||
                 (fdot != std::string_view::npos && field.substr(fdot + 1) == part);
    }
    if (is_outer) add(name);
  };
  // The WHERE, HAVING and select list may all read the outer row.
  std::vector<const SqlExpr*> roots;
  if (sub.where_clause) roots.push_back(&*sub.where_clause);
  if (sub.having) roots.push_back(&*sub.having);
  for (const auto& item : sub.columns) {
    if (const auto* e = item.as<sql::SelectColumn::Expression>()) roots.push_back(&e->expr);
    if (const auto* c = item.as<sql::SelectColumn::Column>()) consider(c->name);
    if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>()) consider(c->column);
  }
  for (const auto& j : sub.joins) roots.push_back(&j.on);
  // A nested subquery's (or derived table's) references that neither it nor
  // this statement holds name the outer row too.
  auto nested = [&](const sql::SelectStatement& n) {
    const auto n_columns = own_columns(n, table_path);
    for (const auto& r : correlated_outer_columns(n, outer, n_columns ? &*n_columns : nullptr, table_path))
      if (!held_by_scope(r, inner, inner_columns)) add(r);
  };
  std::vector<const SqlExpr*> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    if (auto* c = e->as<SqlExpr::Column>()) consider(c->name);
    if (const std::string* field = column_field(*e)) consider(*field);
    if (const sql::SelectStatement* n = subquery_statement(*e)) nested(*n);
    // Children in reverse so that references are listed left to right.
    std::vector<const SqlExpr*> children;
    for_each_child(*e, [&](const SqlExpr& c) { children.push_back(&c); });
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
  for (const sql::SelectStatement* d : derived_tables(sub)) nested(*d);
  return refs;
}

bool subqueries_uncorrelated(const SqlExpr& expr, const arrow::Schema& outer, const fs::path& table_path) {
  std::vector<const SqlExpr*> stack{&expr};
  while (!stack.empty()) {
    const SqlExpr* e = stack.back();
    stack.pop_back();
    const sql::SelectStatement* sub = nullptr;
    if (auto* in = e->as<SqlExpr::InSubquery>()) sub = &*in->stmt;
    if (auto* ex = e->as<SqlExpr::ExistsSubquery>()) sub = &*ex->stmt;
    if (auto* sc = e->as<SqlExpr::ScalarSubquery>()) sub = &*sc->stmt;
    if (sub) {
      const auto inner = own_columns(*sub, table_path);
      if (!correlated_outer_columns(*sub, outer, inner ? &*inner : nullptr, table_path).empty()) return false;
    }
    for_each_child(*e, [&](const SqlExpr& c) { stack.push_back(&c); });
  }
  return true;
}

Result<sql::SelectStatement> substitute_outer_refs(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                                                   int64_t row, const std::vector<std::string>& outer_refs,
                                                   const fs::path& table_path) {
  sql::SelectStatement out = sub;
  // The outer row's value of a reference, or none when it is not one.
  auto outer_value = [&](std::string_view written) -> std::optional<data::Value> {
    std::string_view name = trim_double_quotes(written);
    bool listed = false;
    for (const auto& r : outer_refs) listed = listed || r == name;
    if (!listed) return std::nullopt;
    auto column = outer_column(outer, name);
    if (!column) return std::nullopt;
    return storage::arrow_value_at(*column, row);
  };
  // Plain select items that name the outer row become its value.
  for (auto& item : out.columns) {
    std::optional<std::string> name, alias;
    if (const auto* c = item.as<sql::SelectColumn::Column>()) name = c->name, alias = c->name;
    if (const auto* c = item.as<sql::SelectColumn::ColumnAlias>()) name = c->column, alias = c->alias;
    if (!name) continue;
    if (auto v = outer_value(*name)) item = sql::SelectColumn{sql::SelectColumn::Expression{literal(std::move(*v)), alias}};
  }
  // The outer row's references inside a nested subquery or derived table,
  // where no nearer scope holds them, take its values as well.
  // Whether any reference is bare: only those need the nested tables'
  // columns, which cost opening the tables on every outer row.
  const bool any_bare = std::any_of(outer_refs.begin(), outer_refs.end(), [](const std::string& r) {
    return trim_double_quotes(r).find('.') == std::string_view::npos;
  });
  auto substitute_nested = [&](sql::SelectStatement& nested) -> Status {
    const auto nested_columns = any_bare ? own_columns(nested, table_path) : std::nullopt;
    const std::vector<std::string> nested_names = inner_names(nested);
    std::vector<std::string> below;
    for (const auto& r : outer_refs)
      if (!held_by_scope(r, nested_names, nested_columns ? &*nested_columns : nullptr)) below.push_back(r);
    if (below.empty()) return ok_status();
    ZARN_ASSIGN_OR_RETURN(nested, substitute_outer_refs(nested, outer, row, below, table_path));
    return ok_status();
  };
  for (sql::SelectStatement* d : derived_tables(out)) ZARN_TRY(substitute_nested(*d));
  std::vector<SqlExpr*> stack;
  if (out.where_clause) stack.push_back(&*out.where_clause);
  if (out.having) stack.push_back(&*out.having);
  for (auto& item : out.columns)
    if (auto* e = std::get_if<sql::SelectColumn::Expression>(&item.item)) stack.push_back(&e->expr);
  for (auto& j : out.joins) stack.push_back(&j.on);
  while (!stack.empty()) {
    SqlExpr* e = stack.back();
    stack.pop_back();
    if (auto* c = e->as<SqlExpr::Column>()) {
      if (auto v = outer_value(c->name)) *e = literal(std::move(*v));
      continue;
    }
    if (sql::SelectStatement* nested = subquery_statement(*e)) {
      ZARN_TRY(substitute_nested(*nested));
      if (auto* in = e->as<SqlExpr::InSubquery>(); in && !in->left) {
        if (auto v = outer_value(in->column)) {
          in->left = SqlExpr::Ptr(literal(std::move(*v)));
          in->column.clear();
        }
      }
      if (auto* in = e->as<SqlExpr::InSubquery>(); in && in->left) stack.push_back(&**in->left);
      continue;
    }
    if (const std::string* field = column_field(*e)) {
      if (auto v = outer_value(*field)) {
        if (auto* n = e->as<SqlExpr::IsNull>()) {
          *e = literal(data::Value::boolean(v->is_null() != n->negated));
          continue;
        }
        if (auto* n = e->as<SqlExpr::In>()) {
          if (v->is_null()) {
            *e = literal(data::Value());
            continue;
          }
          bool member = false;
          for (const auto& x : n->values) member = member || (!x.is_null() && value_key(x) == value_key(*v));
          *e = literal(data::Value::boolean(member != n->negated));
          continue;
        }
        if (auto* n = e->as<SqlExpr::Between>()) {
          SqlExpr ge(SqlExpr::BinaryOp{SqlExpr::Ptr(literal(*v)), sql::BinaryOperator::Ge, std::move(n->low)});
          SqlExpr le(SqlExpr::BinaryOp{SqlExpr::Ptr(literal(*v)), sql::BinaryOperator::Le, std::move(n->high)});
          SqlExpr both(SqlExpr::BinaryOp{SqlExpr::Ptr(std::move(ge)), sql::BinaryOperator::And, SqlExpr::Ptr(std::move(le))});
          bool negated = n->negated;
          *e = negated ? SqlExpr(SqlExpr::UnaryOp{sql::UnaryOperator::Not, SqlExpr::Ptr(std::move(both))})
                       : std::move(both);
          // The bounds may refer to the outer row too.
          stack.push_back(e);
          continue;
        }
        return unsupported("Statement type not supported");
      }
    }
    for_each_child(*e, [&](SqlExpr& c) { stack.push_back(&c); });
  }
  return out;
}

}  // namespace zarn::query

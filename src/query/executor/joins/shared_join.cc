#include "query/executor/joins/shared_join.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <vector>

#include "common/arrow_support.h"
#include "common/format.h"
#include "common/memory.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/routes/route_support.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/integer_key_groups.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/executor/window/window_functions.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/cells.h"
#include "storage/api/tables.h"

namespace zarn::query::joins {

namespace {

using sql::SqlExpr;
using ArrayPtr = std::shared_ptr<arrow::Array>;

const sql::FromItem::Table* plain_table(const sql::FromItem& item) { return item.as<sql::FromItem::Table>(); }

bool same_table(const sql::FromItem& a, const sql::FromItem& b) {
  const auto *x = plain_table(a), *y = plain_table(b);
  return x && y && x->table == y->table && x->alias == y->alias;
}

bool same_expr(const std::optional<SqlExpr>& a, const std::optional<SqlExpr>& b) {
  if (!a || !b) return !a && !b;
  return sql::expr_text(*a) == sql::expr_text(*b);
}

// The same tables under the same names, joined by the same conditions and
// filtered by the same WHERE: the same joined rows.
bool same_joined_rows(const sql::SelectStatement& a, const sql::SelectStatement& b) {
  if (!a.from || !b.from || !same_table(*a.from, *b.from) || a.joins.size() != b.joins.size()) return false;
  for (size_t j = 0; j < a.joins.size(); ++j) {
    const auto &x = a.joins[j], &y = b.joins[j];
    if (x.join_type != y.join_type || !same_table(x.right, y.right) || sql::expr_text(x.on) != sql::expr_text(y.on))
      return false;
  }
  if ((a.where_clause && contains_subquery(*a.where_clause)) || (b.where_clause && contains_subquery(*b.where_clause)))
    return false;
  return same_expr(a.where_clause, b.where_clause);
}

// One aggregate row of one column, its select list without subqueries.
bool one_aggregate_row(const sql::SelectStatement& s) {
  if (!s.group_by.empty() || s.having || s.distinct || s.distinct_on || !s.order_by.empty() || s.limit ||
      s.offset || s.columns.size() != 1 || !statement_aggregates(s) || has_window_items(s))
    return false;
  const auto* e = s.columns[0].as<sql::SelectColumn::Expression>();
  return !e || !contains_subquery(e->expr);
}

bool shared_subquery(const SqlExpr& e, const sql::SelectStatement& outer) {
  const auto* sub = e.as<SqlExpr::ScalarSubquery>();
  return sub && one_aggregate_row(*sub->stmt) && same_joined_rows(*sub->stmt, outer);
}

// The subqueries of `e` that `shared_subquery` takes, outermost first.
template <class E>
std::vector<E*> shared_subqueries(E& e, const sql::SelectStatement& outer) {
  std::vector<E*> out, stack{&e};
  while (!stack.empty()) {
    E* x = stack.back();
    stack.pop_back();
    if (shared_subquery(*x, outer)) {
      out.push_back(x);
      continue;
    }
    for_each_child(*x, [&](E& c) { stack.push_back(&c); });
  }
  return out;
}

// The subquery's one value over the rows, as a literal; none when it does
// not come out as one integer, float or NULL.
std::optional<SqlExpr> answer_over(const std::shared_ptr<arrow::RecordBatch>& rows, const sql::SelectStatement& sub,
                                   const sql::SelectStatement& finished, const ReferenceRewriter& names,
                                   const std::filesystem::path& table_path) {
  sql::SelectStatement q = sub;
  q.joins.clear();
  q.where_clause.reset();
  names.rewrite_statement(q);
  if (!names.clashes().ok()) return std::nullopt;
  // The WHERE left to apply, its references already rewritten.
  q.where_clause = finished.where_clause;
  auto answered = run_generic_path(rows, q, table_path);
  if (!answered.ok()) return std::nullopt;
  auto batch = execution_result_to_batch(std::move(answered).value());
  if (!batch.ok() || !*batch || (*batch)->num_rows() != 1 || (*batch)->num_columns() != 1) return std::nullopt;
  const arrow::Array& cell = *(*batch)->column(0);
  if (!cell.IsNull(0) && cell.type_id() != arrow::Type::INT64 && cell.type_id() != arrow::Type::DOUBLE)
    return std::nullopt;
  return SqlExpr(SqlExpr::Literal{storage::arrow_value_at(cell, 0)});
}


// The scalar subqueries of `e`, outside nested ones.
template <class E>
std::vector<E*> scalar_subqueries(E& e) {
  std::vector<E*> out, stack{&e};
  while (!stack.empty()) {
    E* x = stack.back();
    stack.pop_back();
    if (x->template as<SqlExpr::ScalarSubquery>()) out.push_back(x);
    for_each_child(*x, [&](E& c) { stack.push_back(&c); });
  }
  return out;
}

// The tables of a statement joined by INNER or comma joins alone, FROM first.
std::optional<std::vector<const sql::FromItem::Table*>> inner_tables(const sql::SelectStatement& s) {
  if (!s.from || !plain_table(*s.from)) return std::nullopt;
  std::vector<const sql::FromItem::Table*> out{plain_table(*s.from)};
  for (const auto& j : s.joins) {
    if ((j.join_type != sql::JoinType::Inner && j.join_type != sql::JoinType::Cross) || !plain_table(j.right))
      return std::nullopt;
    out.push_back(plain_table(j.right));
  }
  return out;
}

// The conjuncts of the WHERE and of the INNER joins' ON conditions.
std::vector<SqlExpr> all_conjuncts(const sql::SelectStatement& s) {
  std::vector<SqlExpr> out = s.where_clause ? split_conjuncts(*s.where_clause) : std::vector<SqlExpr>{};
  for (const auto& j : s.joins)
    if (j.join_type == sql::JoinType::Inner)
      for (auto& c : split_conjuncts(j.on)) out.push_back(std::move(c));
  return out;
}

// MIN or MAX of one column, one row of it: the values a key's rows give
// however often each row comes.
const sql::SelectColumn::Aggregate* extreme_of_rows(const sql::SelectStatement& s) {
  if (!s.group_by.empty() || s.having || s.distinct || s.distinct_on || !s.order_by.empty() || s.limit ||
      s.offset || s.window_row_number_limit || s.columns.size() != 1)
    return nullptr;
  const auto* a = s.columns[0].as<sql::SelectColumn::Aggregate>();
  if (!a || (a->func != sql::AggregateFunction::Min && a->func != sql::AggregateFunction::Max) || !a->column ||
      *a->column == "*")
    return nullptr;
  return a;
}

// The one scalar subquery of the statement's one WHERE conjunct holding
// subqueries, when it has the shape taken and its tables are the
// statement's; the conjunct's position with it.
std::optional<std::pair<size_t, const sql::SelectStatement*>> shared_extreme(const sql::SelectStatement& stmt) {
  if (!stmt.where_clause) return std::nullopt;
  const auto outer = inner_tables(stmt);
  if (!outer) return std::nullopt;
  const auto conjuncts = split_conjuncts(*stmt.where_clause);
  std::optional<size_t> at;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    if (!contains_subquery(conjuncts[i])) continue;
    if (at) return std::nullopt;
    at = i;
  }
  if (!at) return std::nullopt;
  auto subs = scalar_subqueries(conjuncts[*at]);
  if (subs.size() != 1) return std::nullopt;
  // No other subquery in the conjunct (EXISTS, IN): the scalar one is its only.
  SqlExpr rest = conjuncts[*at];
  *scalar_subqueries(rest)[0] = SqlExpr(SqlExpr::Literal{data::Value()});
  if (contains_subquery(rest)) return std::nullopt;
  // The node itself, in the statement rather than in the copies above.
  const auto nodes = scalar_subqueries(*stmt.where_clause);
  if (nodes.size() != 1) return std::nullopt;
  const sql::SelectStatement* sub = &*nodes[0]->as<SqlExpr::ScalarSubquery>()->stmt;
  const auto inner = inner_tables(*sub);
  if (!extreme_of_rows(*sub) || !inner || !sub->where_clause) return std::nullopt;
  for (const auto* t : *inner) {
    const auto same = std::count_if(outer->begin(), outer->end(), [&](const sql::FromItem::Table* o) {
      return o->table == t->table && o->alias == t->alias;
    });
    if (same != 1) return std::nullopt;
  }
  return std::pair{*at, sub};
}

// The source of the joined statement that is the table.
std::optional<int> source_named(const SourceColumns& sc, int visible, const sql::FromItem::Table& t) {
  std::optional<int> found;
  for (int i = 0; i < visible && i < static_cast<int>(sc.sources().size()); ++i) {
    const auto& names = sc.sources()[static_cast<size_t>(i)].names;
    if (names.size() != 1 || !names_hold(names, t.alias.value_or(t.table))) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// The sources as `sc` numbers them, each with every column of its table
// (the joins read only those they need; a reference is placed by all of
// them, as SQL scopes it). None when a source is not one of the tables.
std::optional<SourceColumns> sources_in_full(const SourceColumns& sc, int visible,
                                             const std::vector<const sql::FromItem::Table*>& tables,
                                             const std::filesystem::path& base_dir,
                                             const std::filesystem::path& default_table_path) {
  SourceColumns full;
  for (int i = 0; i < visible && i < static_cast<int>(sc.sources().size()); ++i) {
    const auto& names = sc.sources()[static_cast<size_t>(i)].names;
    const auto t = std::find_if(tables.begin(), tables.end(), [&](const sql::FromItem::Table* t) {
      return names.size() == 1 && names_hold(names, t->alias.value_or(t->table));
    });
    if (t == tables.end()) return std::nullopt;
    const auto path = resolve_table_path((*t)->table, base_dir, default_table_path);
    if (!storage::table_present(path)) return std::nullopt;
    auto opened = get_or_open_table_storage(path);
    if (!opened.ok()) return std::nullopt;
    full.add_source(SourceInfo{names, (*opened)->column_names_with_id()});
  }
  return full;
}

// A conjunct as the sources read it: an equality of two columns by the
// pair of columns, either way round; any other by its text.
struct ConjunctKey {
  std::optional<std::pair<ColumnTag, ColumnTag>> columns;
  std::string text;
  bool operator==(const ConjunctKey&) const = default;
};

ConjunctKey conjunct_key(const SourceColumns& sc, int visible, const SqlExpr& c) {
  const auto* eq = c.as<SqlExpr::BinaryOp>();
  if (eq && eq->op == sql::BinaryOperator::Eq) {
    const auto *l = eq->left->as<SqlExpr::Column>(), *r = eq->right->as<SqlExpr::Column>();
    auto lt = l ? sc.source_of(l->name, visible) : std::nullopt;
    auto rt = r ? sc.source_of(r->name, visible) : std::nullopt;
    if (lt && rt) return ConjunctKey{std::minmax(*lt, *rt), {}};
  }
  return ConjunctKey{std::nullopt, sql::expr_text(c)};
}

Result<ArrayPtr> as_int64(const ArrayPtr& a) {
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  ZARN_ASSIGN_OR_RETURN_ARROW(auto cast, arrow::compute::Cast(*a, arrow::int64(), arrow::compute::CastOptions::Safe(), &ctx));
  return cast;
}

}  // namespace

bool shares_joined_rows(const sql::SelectStatement& stmt) {
  return stmt.having && route_family_enabled("sharedjoin") && !shared_subqueries(*stmt.having, stmt).empty();
}

void answer_subqueries_from_rows(const std::shared_ptr<arrow::RecordBatch>& rows, sql::SelectStatement& stmt,
                                 const sql::SelectStatement& written, const ReferenceRewriter& names,
                                 const std::filesystem::path& table_path) {
  if (!stmt.having) return;
  bool any = false;
  for (SqlExpr* node : shared_subqueries(*stmt.having, written)) {
    auto value = answer_over(rows, *node->as<SqlExpr::ScalarSubquery>()->stmt, stmt, names, table_path);
    if (!value) continue;
    *node = std::move(*value);
    any = true;
  }
  if (any) append_route_detail(" (HAVING's subquery answered from the same joined rows)");
}

sql::SelectStatement as_joined_rows_serve_it(const sql::SelectStatement& stmt, const sql::SelectStatement& written) {
  sql::SelectStatement out = stmt;
  if (!out.having || !route_family_enabled("sharedjoin")) return out;
  for (SqlExpr* node : shared_subqueries(*out.having, written)) {
    // Its select list's columns, the same tables' under the same names.
    const std::vector<sql::SelectColumn> items = node->as<SqlExpr::ScalarSubquery>()->stmt->columns;
    for (const auto& item : items) {
      if (const auto* e = item.as<sql::SelectColumn::Expression>()) {
        out.columns.emplace_back(sql::SelectColumn::Expression{e->expr, std::nullopt});
      } else if (const auto* a = item.as<sql::SelectColumn::Aggregate>()) {
        out.columns.emplace_back(sql::SelectColumn::Aggregate{a->func, a->column, a->distinct, std::nullopt});
      } else {
        return stmt;
      }
    }
    *node = SqlExpr(SqlExpr::Literal{data::Value::null()});
  }
  return out;
}

bool shares_correlated_rows(const sql::SelectStatement& stmt) {
  return route_family_enabled("sharedgroups") && shared_extreme(stmt).has_value();
}

FastPath<std::shared_ptr<arrow::RecordBatch>> rows_meeting_shared_extreme(
    const std::shared_ptr<arrow::RecordBatch>& rows, const SqlExpr& conjunct, const sql::SelectStatement& written,
    const SourceColumns& sc, int visible, const std::filesystem::path& base_dir,
    const std::filesystem::path& default_table_path, const std::filesystem::path& table_path) {
  if (!route_family_enabled("sharedgroups") || rows->num_rows() == 0) return not_applicable;
  const auto found = shared_extreme(written);
  if (!found) return not_applicable;
  const sql::SelectStatement& sub = *found->second;
  // The conjunct as written: one whose parts every OR branch holds was cut,
  // and those parts filtered the joined rows apart.
  if (sql::expr_text(conjunct) != sql::expr_text(split_conjuncts(*written.where_clause)[found->first]))
    return not_applicable;
  // References placed as SQL scopes them, by every column of each table.
  const auto full = sources_in_full(sc, visible, *inner_tables(written), base_dir, default_table_path);
  if (!full) return not_applicable;
  // The subquery's tables among the sources.
  std::vector<int> own;
  const auto tables = inner_tables(sub);
  for (const auto* t : *tables) {
    auto s = source_named(*full, visible, *t);
    if (!s) return not_applicable;
    own.push_back(*s);
  }
  auto is_own = [&](int s) { return std::find(own.begin(), own.end(), s) != own.end(); };
  // Its conjuncts: those of its own tables alone, and its links to the outer
  // row, column equalities of one of its tables' columns and one of another
  // source's (whose values are the key).
  std::vector<ConjunctKey> inner_keys;
  std::vector<ColumnTag> key_columns;
  for (const auto& c : all_conjuncts(sub)) {
    if (contains_subquery(c)) return not_applicable;
    auto read = sources_of_expr(*full, c, visible);
    if (!read || read->empty()) return not_applicable;
    const ConjunctKey key = conjunct_key(*full, visible, c);
    if (!std::all_of(read->begin(), read->end(), is_own)) {
      if (!key.columns) return not_applicable;
      const auto& [a, b] = *key.columns;
      if (is_own(a.first) == is_own(b.first)) return not_applicable;
      key_columns.push_back(is_own(a.first) ? b : a);
    }
    inner_keys.push_back(key);
  }
  if (key_columns.empty()) return not_applicable;
  // The statement's conjuncts that read the subquery's tables: exactly its
  // own, so that a key's joined rows are its rows, once per outer row.
  std::vector<bool> held(inner_keys.size(), false);
  const std::vector<SqlExpr> outer = all_conjuncts(written);
  for (size_t i = 0; i < outer.size(); ++i) {
    if (i == found->first && contains_subquery(outer[i])) continue;
    if (contains_subquery(outer[i])) return not_applicable;
    auto read = sources_of_expr(*full, outer[i], visible);
    if (!read) return not_applicable;
    if (std::none_of(read->begin(), read->end(), is_own)) continue;
    const ConjunctKey key = conjunct_key(*full, visible, outer[i]);
    auto at = std::find(inner_keys.begin(), inner_keys.end(), key);
    if (at == inner_keys.end()) return not_applicable;
    held[static_cast<size_t>(at - inner_keys.begin())] = true;
  }
  if (std::find(held.begin(), held.end(), false) != held.end()) return not_applicable;
  // The value's column, one of the subquery's tables'.
  const auto* agg = extreme_of_rows(sub);
  auto value_tag = full->source_of(*agg->column, visible);
  if (!value_tag || !is_own(value_tag->first)) return not_applicable;
  auto value_field = sc.field_of(*rows->schema(), *value_tag);
  if (!value_field) return not_applicable;
  // Integer keys, folded by value.
  std::vector<ArrayPtr> keys;
  for (const auto& k : key_columns) {
    auto field = sc.field_of(*rows->schema(), k);
    if (!field) return not_applicable;
    const ArrayPtr& column = rows->column(*field);
    if (!arrow::is_integer(column->type_id()) || column->type_id() == arrow::Type::UINT64) return not_applicable;
    ZARN_ASSIGN_OR_RETURN(auto cast, as_int64(column));
    keys.push_back(std::move(cast));
  }
  // The subquery's aggregate over the joined rows, grouped by the keys.
  arrow::FieldVector fields;
  std::vector<ArrayPtr> columns;
  sql::SelectStatement fold;
  for (size_t k = 0; k < keys.size(); ++k) {
    const std::string name = zarn::format("__zarn_key_{}", k);
    fields.push_back(arrow::field(name, arrow::int64()));
    columns.push_back(keys[k]);
    fold.columns.push_back(sql::SelectColumn{sql::SelectColumn::Column{name}});
    fold.group_by.push_back(name);
    fold.group_by_exprs.emplace_back(std::nullopt);
  }
  fields.push_back(arrow::field("__zarn_value", rows->schema()->field(*value_field)->type()));
  columns.push_back(rows->column(*value_field));
  fold.columns.push_back(sql::SelectColumn{
      sql::SelectColumn::Aggregate{agg->func, std::string("__zarn_value"), agg->distinct, std::nullopt}});
  ZARN_ASSIGN_OR_RETURN(
      auto folded, run_generic_path(arrow::RecordBatch::Make(arrow::schema(fields), rows->num_rows(), columns), fold,
                                    table_path));
  ZARN_ASSIGN_OR_RETURN(auto groups, execution_result_to_batch(std::move(folded)));
  if (groups->num_columns() != static_cast<int>(keys.size()) + 1) return not_applicable;
  std::vector<ArrayPtr> group_keys;
  std::vector<const arrow::Int64Array*> inner, outer_keys;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (groups->column(static_cast<int>(k))->type_id() != arrow::Type::INT64) return not_applicable;
    inner.push_back(static_cast<const arrow::Int64Array*>(groups->column(static_cast<int>(k)).get()));
    outer_keys.push_back(static_cast<const arrow::Int64Array*>(keys[k].get()));
  }
  const IntegerKeyNumbers numbers = number_integer_keys(inner, outer_keys);
  if (numbers.count != groups->num_rows()) return not_applicable;
  // Each joined row's answer: its key's group row.
  arrow::Int64Builder picks(memory::arrow_pool());
  ZARN_TRY_ARROW(picks.Reserve(rows->num_rows()));
  for (int32_t g : numbers.outer) {
    if (g < 0) return not_applicable;
    picks.UnsafeAppend(g);
  }
  std::shared_ptr<arrow::Array> pick_array;
  ZARN_TRY_ARROW(picks.Finish(&pick_array));
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  const ArrayPtr& values = groups->column(static_cast<int>(keys.size()));
  ZARN_ASSIGN_OR_RETURN_ARROW(auto taken, arrow::compute::Take(values, pick_array,
                                                               arrow::compute::TakeOptions::Defaults(), &ctx));
  ArrayPtr answers = taken.make_array();
  // As the subquery's own road: answers that are all NULL make an integer column.
  if (answers->null_count() == answers->length()) {
    ZARN_ASSIGN_OR_RETURN_ARROW(answers, arrow::MakeArrayOfNull(arrow::int64(), rows->num_rows()));
  }
  // The conjunct over the rows with the answers beside them.
  const std::string hidden = zarn::format("{}shared_extreme", kSubqueryColumnPrefix);
  SqlExpr test = conjunct;
  auto nodes = scalar_subqueries(test);
  if (nodes.size() != 1) return not_applicable;
  *nodes[0] = SqlExpr(SqlExpr::Column{hidden});
  ReferenceRewriter(sc, *rows->schema(), visible).rewrite_expr(test);
  ZARN_ASSIGN_OR_RETURN_ARROW(auto with_answers,
                              rows->AddColumn(rows->num_columns(), arrow::field(hidden, answers->type()), answers));
  ZARN_ASSIGN_OR_RETURN(auto kept, filter_by_predicate(with_answers, test, table_path));
  ZARN_ASSIGN_OR_RETURN_ARROW(auto out, kept->RemoveColumn(kept->num_columns() - 1));
  append_route_detail(" (WHERE's correlated subquery folded per key over the same joined rows)");
  return out;
}

}  // namespace zarn::query::joins

#include "query/executor/aggregation/driver.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <string_view>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/format.h"
#include "query/executor/aggregation/aggregate_calls.h"
#include "query/executor/aggregation/batched_calls.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/projection.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/set_operations/row_sets.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using ArrayPtr = std::shared_ptr<arrow::Array>;

Result<Batch> add_column(const Batch& b, const std::string& name, const ArrayPtr& a) {
  auto added = b->AddColumn(b->num_columns(), arrow::field(name, a->type(), true), a);
  if (!added.ok()) return invalid_data("{}", added.status().ToString());
  return (*added)->ReplaceSchemaMetadata(nullptr);
}

// A key named by a select item's alias.
Result<ArrayPtr> key_from_alias(const Batch& batch, const sql::SelectStatement& stmt, std::string_view name,
                                const StoragePath& table_path) {
  for (const auto& c : stmt.columns) {
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && e->alias == name) {
      if (expr_contains_aggregate_or_window(e->expr)) return invalid_input("Cannot GROUP BY an aggregate: {}", name);
      return evaluate_select_expr(batch, e->expr, table_path);
    }
    if (auto* a = c.as<sql::SelectColumn::ColumnAlias>(); a && a->alias == name)
      return batch_column_by_name(*batch, a->column);
  }
  return ArrayPtr();
}

struct Keys {
  Batch batch;  // the rows with the keys that are not columns of their own appended
  std::vector<ArrayPtr> arrays;
};

Result<Keys> key_columns(Batch batch, const sql::SelectStatement& stmt, const StoragePath& table_path) {
  Keys keys;
  for (size_t i = 0; i < stmt.group_by.size(); ++i) {
    const std::string& text = stmt.group_by[i];
    const bool is_expr = i < stmt.group_by_exprs.size() && stmt.group_by_exprs[i].has_value();
    ArrayPtr key = batch_column_by_name(*batch, text);
    if (!key && is_expr) {
      ZARN_ASSIGN_OR_RETURN(key, evaluate_select_expr(batch, *stmt.group_by_exprs[i], table_path));
      ZARN_ASSIGN_OR_RETURN(batch, add_column(batch, text, key));
    }
    if (!key) {
      std::string name(trim_double_quotes(text));
      ZARN_ASSIGN_OR_RETURN(key, key_from_alias(batch, stmt, name, table_path));
      if (!key) return invalid_input("Group column '{}' not found", strip_table_qualifier(text));
      ZARN_ASSIGN_OR_RETURN(batch, add_column(batch, name, key));
    }
    keys.arrays.push_back(key);
  }
  keys.batch = std::move(batch);
  return keys;
}

bool has_aggregate(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns) {
    if (c.as<sql::SelectColumn::Aggregate>()) return true;
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_aggregate_or_window(e->expr)) return true;
  }
  return false;
}

Result<ArrayPtr> aggregate_column(const AggregateCall& call, const Batch& rows, const Groups& groups,
                                  const StoragePath& table_path, AggregationBudget& budget) {
  ArrayPtr values;
  if (call.counts_nothing) {
    auto nulls = arrow::MakeArrayOfNull(arrow::int64(), rows->num_rows());
    if (!nulls.ok()) return invalid_data("{}", nulls.status().ToString());
    values = *nulls;
  } else if (call.arg) {
    ZARN_ASSIGN_OR_RETURN(values, argument_values(*call.arg, rows, table_path));
  }
  return aggregate_per_group(call.func, call.distinct, values, groups, call.display, &budget, call.fraction);
}

Result<std::vector<OrderSource>> order_sources(const sql::SelectStatement& stmt, AggregateCalls& calls,
                                               bool aggregated) {
  std::vector<OrderSource> out(stmt.order_by.size());
  if (!aggregated) return out;
  for (size_t i = 0; i < stmt.order_by.size(); ++i) {
    const auto& item = stmt.order_by[i];
    if (item.expr && expr_contains_aggregate_or_window(*item.expr)) {
      ZARN_ASSIGN_OR_RETURN(auto e, calls.rewrite(*item.expr));
      out[i].rewritten = std::move(e);
    } else if (!item.expr && !order_position(item)) {
      out[i].hidden = calls.add_label(trim_double_quotes(item.column));
    }
  }
  return out;
}

// The sort key of each ORDER BY item as a column appended to the projected
// rows, so that the sort reads output names, aggregates and expressions
// over the groups alike.
Result<std::pair<Batch, std::vector<sql::OrderByClause>>> order_keys(Batch projected, const Batch& groups_batch,
                                                                     const sql::SelectStatement& stmt,
                                                                     const std::vector<OrderSource>& sources,
                                                                     const StoragePath& table_path) {
  std::vector<sql::OrderByClause> items;
  Batch out = projected;
  const auto& schema = *projected->schema();
  ZARN_TRY(check_order_positions(stmt.order_by, projected->num_columns()));
  for (size_t i = 0; i < stmt.order_by.size(); ++i) {
    const auto& item = stmt.order_by[i];
    const std::string text(trim_double_quotes(item.column));
    ArrayPtr key;
    const bool output_name = schema.GetFieldIndex(text) >= 0;
    if (auto position = order_position(item)) {
      key = projected->column(static_cast<int>(*position) - 1);
    } else if (sources[i].rewritten) {
      ZARN_ASSIGN_OR_RETURN(key, evaluate_select_expr(groups_batch, *sources[i].rewritten, table_path));
    } else if (output_name) {
      key = projected->GetColumnByName(text);
    } else if (sources[i].hidden) {
      key = groups_batch->GetColumnByName(*sources[i].hidden);
    } else if (item.expr) {
      ZARN_ASSIGN_OR_RETURN(key, evaluate_select_expr(groups_batch, *item.expr, table_path));
    } else {
      key = batch_column_by_name(*groups_batch, text);
    }
    if (!key) continue;  // names nothing: not a sort key
    sql::OrderByClause k{format("__zarn_order_{}", i), item.descending, item.nulls_first, std::nullopt};
    ZARN_ASSIGN_OR_RETURN(out, add_column(out, k.column, key));
    items.push_back(std::move(k));
  }
  return std::make_pair(out, std::move(items));
}

// HAVING may name a select item by its alias: each aliased item that is
// not a column already is evaluated per group under that name.
Result<Batch> with_item_aliases(Batch groups_batch, const std::vector<sql::SelectColumn>& items,
                                const StoragePath& table_path) {
  for (const auto& item : items) {
    ArrayPtr column;
    std::string name;
    if (auto* e = item.as<sql::SelectColumn::Expression>(); e && e->alias) {
      name = *e->alias;
      if (groups_batch->schema()->GetFieldIndex(name) >= 0) continue;
      ZARN_ASSIGN_OR_RETURN(column, evaluate_select_expr(groups_batch, e->expr, table_path));
    } else if (auto* a = item.as<sql::SelectColumn::ColumnAlias>()) {
      name = a->alias;
      if (groups_batch->schema()->GetFieldIndex(name) >= 0) continue;
      column = batch_column_by_name(*groups_batch, a->column);
    }
    if (!column) continue;
    ZARN_ASSIGN_OR_RETURN(groups_batch, add_column(groups_batch, name, column));
  }
  return groups_batch;
}

// A star over the groups would show the hidden aggregate columns.
Result<Batch> without_hidden_columns(const Batch& b) {
  std::vector<int> keep;
  for (int i = 0; i < b->num_columns(); ++i)
    if (!b->schema()->field(i)->name().starts_with("__zarn_agg_")) keep.push_back(i);
  if (static_cast<int>(keep.size()) == b->num_columns()) return b;
  auto selected = b->SelectColumns(keep);
  if (!selected.ok()) return invalid_data("{}", selected.status().ToString());
  return *selected;
}

// A column name as the groups' lookups match it: without quotes, the part
// after its last dot (a reference "t.x" finds a column "x", and "x" one
// named "t.x" only through another name, so matching bare names keeps more,
// never fewer).
std::string matched_name(std::string_view name) {
  std::string plain;
  for (char c : name)
    if (c != '"') plain.push_back(c);
  return std::string(sql::bare_column_name(plain));
}

// The columns of `rows` the groups' first rows carry on: those the select
// items, HAVING and ORDER BY name once their aggregates are hidden columns,
// the group keys, and the keys appended to `rows` (from column `appended`
// on). Every column under a star, a window item or a subquery whose names
// cannot be seen. A grouping over wide rows (a join's) would otherwise copy
// every cell of each group's first row.
Result<Batch> first_row_columns(const Batch& rows, int appended, const sql::SelectStatement& stmt,
                                const AggregationPlan& plan) {
  std::vector<std::string> names;
  for (const auto& item : plan.items) {
    if (const auto* c = item.as<sql::SelectColumn::Column>()) {
      names.push_back(c->name);
    } else if (const auto* a = item.as<sql::SelectColumn::ColumnAlias>()) {
      names.push_back(a->column);
    } else if (const auto* e = item.as<sql::SelectColumn::Expression>()) {
      size_t windows = 0;
      sql::count_window_calls(e->expr, windows);
      if (windows > 0) return rows;
      sql::collect_expr_columns_into(e->expr, names);
    } else {
      return rows;
    }
  }
  if (plan.having) sql::collect_expr_columns_into(*plan.having, names);
  for (size_t i = 0; i < stmt.order_by.size(); ++i) {
    const auto& item = stmt.order_by[i];
    names.push_back(item.column);
    if (item.expr) sql::collect_expr_columns_into(*item.expr, names);
    if (i < plan.order_sources.size() && plan.order_sources[i].rewritten)
      sql::collect_expr_columns_into(*plan.order_sources[i].rewritten, names);
  }
  for (size_t i = 0; i < stmt.group_by.size(); ++i) {
    names.push_back(stmt.group_by[i]);
    if (i < stmt.group_by_exprs.size() && stmt.group_by_exprs[i])
      sql::collect_expr_columns_into(*stmt.group_by_exprs[i], names);
  }
  std::unordered_set<std::string> wanted;
  for (const auto& n : names) {
    if (n == sql::kUnknownNames) return rows;
    wanted.insert(matched_name(n));
  }
  std::vector<int> keep;
  for (int i = 0; i < rows->num_columns(); ++i)
    if (i >= appended || wanted.contains(matched_name(rows->schema()->field(i)->name()))) keep.push_back(i);
  if (static_cast<int>(keep.size()) == rows->num_columns()) return rows;
  // One column at least, so that the taken batch has a row per group.
  if (keep.empty()) keep.push_back(0);
  auto selected = rows->SelectColumns(keep);
  if (!selected.ok()) return invalid_data("{}", selected.status().ToString());
  return *selected;
}

// The groups' batch with each aggregate's hidden column appended.
Result<Batch> with_aggregates(Batch groups_batch, const AggregationPlan& plan, const Batch& rows, const Groups& groups,
                              const StoragePath& table_path, AggregationBudget& budget) {
  const auto& calls = plan.calls.calls();
  ZARN_ASSIGN_OR_RETURN(auto shared, batched_aggregate_columns(calls, rows, groups, table_path, budget));
  for (size_t i = 0; i < calls.size(); ++i) {
    ArrayPtr column = shared[i];
    if (!column) {
      ZARN_ASSIGN_OR_RETURN(column, aggregate_column(calls[i], rows, groups, table_path, budget));
    }
    ZARN_ASSIGN_OR_RETURN(groups_batch, add_column(groups_batch, calls[i].hidden, column));
  }
  return groups_batch;
}

}  // namespace

std::optional<std::vector<std::string>> aggregation_columns(const sql::SelectStatement& stmt) {
  auto columns = sql::required_select_columns(stmt);
  if (!columns) return std::nullopt;
  columns->push_back("_id");
  // ORDER BY SUM(x) is kept as its text: its column is read as well.
  for (const auto& o : stmt.order_by) {
    const size_t open = o.column.find('(');
    if (o.expr || open == std::string::npos || o.column.back() != ')') continue;
    std::string_view inner = std::string_view(o.column).substr(open + 1, o.column.size() - open - 2);
    if (inner.starts_with("DISTINCT ")) inner.remove_prefix(9);
    columns->emplace_back(sql::bare_column_name(inner));
  }
  return columns;
}

bool statement_aggregates(const sql::SelectStatement& stmt) {
  return stmt.distinct || !stmt.group_by.empty() || stmt.having || has_aggregate(stmt);
}

Result<AggregationPlan> plan_aggregation(const sql::SelectStatement& stmt) {
  AggregationPlan plan;
  for (const auto& c : stmt.columns) {
    if (auto* a = c.as<sql::SelectColumn::Aggregate>()) {
      std::string hidden = plan.calls.add_item(*a);
      std::string name = a->alias.value_or(aggregate_display_name(a->func, a->column, a->distinct));
      plan.items.emplace_back(sql::SelectColumn::Expression{sql::SqlExpr(sql::SqlExpr::Column{hidden}), name});
    } else if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_aggregate_or_window(e->expr)) {
      ZARN_ASSIGN_OR_RETURN(auto rewritten, plan.calls.rewrite(e->expr));
      plan.items.emplace_back(sql::SelectColumn::Expression{std::move(rewritten), e->alias});
    } else {
      plan.items.push_back(c);
    }
  }
  if (stmt.having) {
    ZARN_ASSIGN_OR_RETURN(plan.having, plan.calls.rewrite(*stmt.having));
  }
  const bool aggregated = !stmt.group_by.empty() || stmt.having || has_aggregate(stmt);
  ZARN_ASSIGN_OR_RETURN(plan.order_sources, order_sources(stmt, plan.calls, aggregated));
  return plan;
}

Result<ExecutionResult> finish_aggregation(Batch groups_batch, const AggregationPlan& plan,
                                           const sql::SelectStatement& stmt, const StoragePath& table_path,
                                           GroupRoute route, AggregationBudget& budget) {
  if (plan.having) {
    // The aliases HAVING may name ride along for the filter only: a star in
    // the select list must not show them.
    const int width = groups_batch->num_columns();
    ZARN_ASSIGN_OR_RETURN(groups_batch, with_item_aliases(groups_batch, plan.items, table_path));
    ZARN_ASSIGN_OR_RETURN(groups_batch, filter_by_predicate(groups_batch, *plan.having, table_path));
    ZARN_ASSIGN_OR_RETURN(groups_batch, drop_columns_past(groups_batch, width));
  }

  ZARN_ASSIGN_OR_RETURN(auto projected, project_select_list(groups_batch, plan.items, table_path));
  ZARN_ASSIGN_OR_RETURN(projected, without_hidden_columns(projected));
  const int width = projected->num_columns();
  ZARN_ASSIGN_OR_RETURN(auto keyed, order_keys(projected, groups_batch, stmt, plan.order_sources, table_path));
  Batch out = keyed.first;
  if (stmt.distinct) {
    ZARN_ASSIGN_OR_RETURN(Groups distinct_rows, assign_groups(projected->columns(), projected->num_rows(), route, &budget));
    ZARN_ASSIGN_OR_RETURN(out, take_batch_rows(out, distinct_rows.first_row));
  }
  if (!keyed.second.empty()) {
    ZARN_ASSIGN_OR_RETURN(out, apply_order_by_with_limit(out, keyed.second, row_budget(stmt)));
  }
  ZARN_ASSIGN_OR_RETURN(out, drop_columns_past(out, width));
  out = apply_limit_offset(out, stmt.limit, stmt.offset);
  if (out->num_rows() == 0) return ExecutionResult::empty(out->schema());
  return ExecutionResult::of_batch(std::move(out));
}

Result<ExecutionResult> run_aggregation(Batch rows, const sql::SelectStatement& stmt, const StoragePath& table_path,
                                        GroupRoute route) {
  const bool grouped = !stmt.group_by.empty();
  const bool aggregated = grouped || stmt.having || has_aggregate(stmt);
  AggregationBudget budget = AggregationBudget::from_environment();

  // Groups and one representative row each (their first, with only the
  // columns read of it); a plain DISTINCT works on the rows themselves.
  Batch groups_batch = rows;
  Groups groups;
  const int width = rows->num_columns();
  if (aggregated) {
    Keys keys{rows, {}};
    if (grouped) {
      ZARN_ASSIGN_OR_RETURN(keys, key_columns(rows, stmt, table_path));
    }
    rows = keys.batch;
    ZARN_ASSIGN_OR_RETURN(groups, assign_groups(keys.arrays, rows->num_rows(), route, &budget));
    if (!grouped && groups.count() == 0) groups.first_row.push_back(-1);
  }

  // Aggregates become hidden columns; the items, HAVING and ORDER BY read them.
  ZARN_ASSIGN_OR_RETURN(auto plan, plan_aggregation(stmt));
  if (aggregated) {
    ZARN_ASSIGN_OR_RETURN(Batch carried, first_row_columns(rows, width, stmt, plan));
    // A group per row: the first rows are the rows, in order.
    if (groups.count() == static_cast<size_t>(carried->num_rows())) {
      groups_batch = carried;
    } else {
      ZARN_ASSIGN_OR_RETURN(groups_batch, take_batch_rows(carried, groups.first_row));
    }
  }
  ZARN_ASSIGN_OR_RETURN(groups_batch, with_aggregates(std::move(groups_batch), plan, rows, groups, table_path, budget));
  return finish_aggregation(std::move(groups_batch), plan, stmt, table_path, route, budget);
}

FastPath<ExecutionResult> run_aggregation_by_positions(Batch rows, const sql::SelectStatement& stmt,
                                                       const StoragePath& table_path,
                                                       const std::vector<PositionedColumns>& tables,
                                                       const std::vector<size_t>& free_keys) {
  if (stmt.group_by.empty() || tables.empty()) return not_applicable;
  AggregationBudget budget = AggregationBudget::from_environment();
  // ORDER BY names are checked against the rows as the general road forms them.
  arrow::FieldVector fields = rows->schema()->fields();
  for (const auto& t : tables)
    for (const auto& f : t.columns->schema()->fields()) {
      if (rows->schema()->GetFieldIndex(f->name()) >= 0) return not_applicable;
      fields.push_back(f);
    }
  ZARN_TRY(check_order_names(arrow::Schema(fields), stmt));
  if (stmt.where_clause) {
    ZARN_ASSIGN_OR_RETURN(rows, filter_by_predicate(rows, *stmt.where_clause, table_path));
  }
  std::vector<ArrayPtr> positions;
  for (const auto& t : tables) {
    ArrayPtr column = rows->GetColumnByName(t.position);
    if (!column || column->type_id() != arrow::Type::INT32 || column->null_count() > 0) return not_applicable;
    positions.push_back(std::move(column));
  }
  std::vector<ArrayPtr> by = positions;
  for (size_t i : free_keys) {
    ArrayPtr column = i < stmt.group_by.size() ? batch_column_by_name(*rows, stmt.group_by[i]) : nullptr;
    if (!column) return not_applicable;
    by.push_back(std::move(column));
  }
  ZARN_ASSIGN_OR_RETURN(Groups groups, assign_groups(by, rows->num_rows(), GroupRoute::Auto, &budget));
  ZARN_ASSIGN_OR_RETURN(auto plan, plan_aggregation(stmt));
  ZARN_ASSIGN_OR_RETURN(Batch carried, first_row_columns(rows, rows->num_columns(), stmt, plan));
  ZARN_ASSIGN_OR_RETURN(Batch groups_batch, take_batch_rows(carried, groups.first_row));
  // The tables' columns for the groups alone, at each group's first row's positions.
  std::vector<int64_t> at(groups.count());
  for (size_t i = 0; i < tables.size(); ++i) {
    const auto& position = static_cast<const arrow::Int32Array&>(*positions[i]);
    for (size_t g = 0; g < at.size(); ++g) at[g] = position.Value(groups.first_row[g]);
    ZARN_ASSIGN_OR_RETURN(Batch taken, take_batch_rows(tables[i].columns, at));
    for (int c = 0; c < taken->num_columns(); ++c) {
      ZARN_ASSIGN_OR_RETURN(groups_batch, add_column(groups_batch, taken->schema()->field(c)->name(), taken->column(c)));
    }
  }
  // Groups of positions with equal keys (rows of a source that repeat the
  // keys) are one group of the general road: merged, each row goes to its
  // keys' group. Value groups numbered over the position groups in the
  // order of their first rows are numbered in the order of their first
  // joined rows, and each one's rows stay in the rows' order, so the groups
  // and their sums are the general road's.
  ZARN_ASSIGN_OR_RETURN(Keys keys, key_columns(groups_batch, stmt, table_path));
  if (keys.batch->num_columns() != groups_batch->num_columns()) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(Groups by_value, assign_groups(keys.arrays, groups_batch->num_rows(), GroupRoute::Auto, &budget));
  if (by_value.count() != groups.count()) {
    ZARN_ASSIGN_OR_RETURN(groups_batch, take_batch_rows(groups_batch, by_value.first_row));
    for (uint32_t& g : groups.group_of_row) g = by_value.group_of_row[g];
    groups.in_runs = false;  // merged groups may come back after others
    for (int64_t& first : by_value.first_row) first = groups.first_row[static_cast<size_t>(first)];
    groups.first_row = std::move(by_value.first_row);
  }
  ZARN_ASSIGN_OR_RETURN(groups_batch, with_aggregates(std::move(groups_batch), plan, rows, groups, table_path, budget));
  auto answer = finish_aggregation(std::move(groups_batch), plan, stmt, table_path, GroupRoute::Auto, budget);
  if (!answer.ok()) return std::move(answer).error();
  return std::move(answer).value();
}

}  // namespace zarn::query

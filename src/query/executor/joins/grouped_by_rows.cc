// A grouping whose keys are columns of the joined sources, grouped by the
// source rows the keys come from: the columns only the keys and the groups'
// finishing read are set aside before the joins, each such source carrying
// its row positions through them instead, and taken for the groups alone.
// Wide texts (names, addresses, comments) are then neither copied into
// every joined row nor compared row by row.
#include "query/executor/joins/join_internals.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>
#include <set>

#include "query/executor/aggregation/driver.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/executor/window/window_functions.h"

namespace zarn::query::joins::internals {

bool grouped_by_rows_enabled() { return route_family_enabled("rowgroups"); }

namespace {

constexpr std::string_view kPositionPrefix = "__zarn_position_of_source_";

std::string position_name(int source) { return std::string(kPositionPrefix) + std::to_string(source); }

bool wide(const arrow::DataType& type) {
  return arrow::is_base_binary_like(type.id()) || type.id() == arrow::Type::DICTIONARY;
}

}  // namespace

std::optional<GroupedByRows> group_by_source_rows(const sql::SelectStatement& stmt, const std::vector<SqlExpr>& where,
                                                  std::vector<Source>& sources, const SourceColumns& sc) {
  if (stmt.group_by.empty() || !inner_joins_only(stmt) || stmt.distinct_on || has_window_items(stmt) ||
      (stmt.limit && *stmt.limit == 0) || reads_subquery(stmt, where))
    return std::nullopt;
  if (stmt.where_clause && contains_subquery(*stmt.where_clause)) return std::nullopt;
  for (const auto& j : stmt.joins)
    if (contains_subquery(j.on)) return std::nullopt;
  // A star would show the columns in the joined order.
  for (const auto& c : stmt.columns)
    if (!c.as<sql::SelectColumn::Column>() && !c.as<sql::SelectColumn::ColumnAlias>() &&
        !c.as<sql::SelectColumn::Expression>() && !c.as<sql::SelectColumn::Aggregate>())
      return std::nullopt;
  const int n = static_cast<int>(sources.size());
  if (static_cast<int>(sc.sources().size()) != n) return std::nullopt;
  for (const auto& s : sources)
    if (!s.batch || s.batch->num_rows() > std::numeric_limits<int32_t>::max()) return std::nullopt;

  std::set<ColumnTag> keys;
  for (size_t i = 0; i < stmt.group_by.size(); ++i) {
    if (i < stmt.group_by_exprs.size() && stmt.group_by_exprs[i] && !stmt.group_by_exprs[i]->is<SqlExpr::Column>())
      return std::nullopt;
    auto tag = sc.source_of(stmt.group_by[i], n);
    if (!tag) return std::nullopt;
    keys.insert(*tag);
  }
  // What each row is read for stays in the rows: the joins' conditions,
  // WHERE and the aggregates' arguments. A name no source claims alone
  // keeps every source's column of that bare name.
  std::set<ColumnTag> per_row;
  auto mark = [&](const std::string& name) {
    if (auto tag = sc.source_of(name, n)) {
      per_row.insert(*tag);
      return;
    }
    const std::string bare(unquoted(strip_table_qualifier(name)));
    for (int s = 0; s < n; ++s)
      if (names_hold(sc.sources()[static_cast<size_t>(s)].columns, bare)) per_row.emplace(s, bare);
  };
  auto mark_expr = [&](const SqlExpr& e) {
    for (const auto& name : expr_column_names(e)) mark(name);
  };
  for (const auto& j : stmt.joins) mark_expr(j.on);
  for (const auto& c : where) mark_expr(c);
  if (stmt.where_clause) mark_expr(*stmt.where_clause);
  auto plan = plan_aggregation(stmt);
  if (!plan.ok()) return std::nullopt;
  for (const auto& call : plan->calls.calls())
    if (call.arg) mark_expr(*call.arg);

  // The columns set aside: named by one source alone, so that the joins
  // would not have renamed them.
  // Nor from the largest source: its rows are as many as the joined rows,
  // each likely a group of its own.
  int64_t largest = 0;
  for (const auto& s : sources) largest = std::max<int64_t>(largest, s.batch->num_rows());
  std::map<int, std::vector<int>> aside;
  bool any_wide = false;
  for (const auto& tag : keys) {
    if (per_row.contains(tag) || sources[static_cast<size_t>(tag.first)].batch->num_rows() >= largest) continue;
    int holders = 0;
    for (const auto& info : sc.sources()) holders += names_hold(info.columns, tag.second) ? 1 : 0;
    const auto& batch = sources[static_cast<size_t>(tag.first)].batch;
    auto field = sc.field_of(*batch->schema(), tag);
    if (holders != 1 || !field || batch->schema()->field(*field)->name() != tag.second) continue;
    aside[tag.first].push_back(*field);
    any_wide = any_wide || wide(*batch->schema()->field(*field)->type());
  }
  if (!any_wide) return std::nullopt;
  for (const auto& info : sc.sources())
    for (const auto& column : info.columns)
      if (column.starts_with(kPositionPrefix)) return std::nullopt;

  GroupedByRows out;
  // The keys of the other sources group the joined rows by their values.
  for (size_t i = 0; i < stmt.group_by.size(); ++i)
    if (!aside.contains(sc.source_of(stmt.group_by[i], n)->first)) out.free_keys.push_back(i);
  std::vector<std::pair<int, BatchPtr>> narrowed;
  for (auto& [s, set_aside] : aside) {
    const BatchPtr& batch = sources[static_cast<size_t>(s)].batch;
    std::sort(set_aside.begin(), set_aside.end());
    std::vector<int> kept;
    for (int f = 0; f < batch->num_columns(); ++f)
      if (!std::binary_search(set_aside.begin(), set_aside.end(), f)) kept.push_back(f);
    auto columns = batch->SelectColumns(set_aside);
    auto rest = batch->SelectColumns(kept);
    arrow::Int32Builder positions;
    if (!columns.ok() || !rest.ok() || !positions.Reserve(batch->num_rows()).ok()) return std::nullopt;
    for (int32_t r = 0; r < static_cast<int32_t>(batch->num_rows()); ++r) positions.UnsafeAppend(r);
    std::shared_ptr<arrow::Array> position;
    if (!positions.Finish(&position).ok()) return std::nullopt;
    // Untagged, so that every join and shaper carries it along.
    auto with = (*rest)->AddColumn((*rest)->num_columns(), arrow::field(position_name(s), arrow::int32(), false),
                                   position);
    if (!with.ok()) return std::nullopt;
    out.tables.push_back({position_name(s), *columns});
    narrowed.emplace_back(s, *with);
  }
  for (auto& [s, batch] : narrowed) sources[static_cast<size_t>(s)].batch = std::move(batch);
  return out;
}

FastPath<ExecutionResult> grouped_by_rows_answer(const JoinRun& run, sql::SelectStatement stmt, const BatchPtr& joined,
                                                 const GroupedByRows& by_rows, int n) {
  // References are placed as if the columns set aside were still joined.
  arrow::FieldVector fields = joined->schema()->fields();
  for (const auto& t : by_rows.tables)
    for (const auto& f : t.columns->schema()->fields()) fields.push_back(f);
  const arrow::Schema whole(fields);
  const ReferenceRewriter names(run.sc, whole, n);
  names.rewrite_statement(stmt);
  ZARN_TRY(names.clashes());
  stmt.joins.clear();
  std::vector<PositionedColumns> tables;
  for (const auto& t : by_rows.tables) tables.push_back({t.position, strip_source_tags(t.columns)});
  return run_aggregation_by_positions(strip_source_tags(joined), stmt, run.table_path, tables, by_rows.free_keys);
}

}  // namespace zarn::query::joins::internals

#include "query/executor/routes/group/derived_buckets.h"

#include <algorithm>
#include <map>
#include <string>

#include "query/executor/aggregation/aggregate_calls.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/routes/group/numeric_group_by.h"

namespace zarn::query::routes {

namespace {


bool is_position(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::optional<sql::SelectStatement> bucket_grouping_over_table(const sql::SelectStatement& outer,
                                                               const sql::SelectStatement& inner) {
  if (!route_family_enabled("group")) return std::nullopt;
  if (outer.group_by.size() != 1 || (!outer.group_by_exprs.empty() && outer.group_by_exprs[0]) ||
      outer.where_clause || outer.having || !outer.joins.empty() || outer.distinct || outer.distinct_on ||
      outer.window_row_number_limit)
    return std::nullopt;
  if (!inner.from || !inner.from->as<sql::FromItem::Table>() || !inner.group_by.empty() ||
      inner.having || !inner.joins.empty() || inner.distinct || inner.distinct_on || !inner.order_by.empty() ||
      inner.limit || inner.offset || inner.window_row_number_limit)
    return std::nullopt;
  const std::string key = bare_name(outer.group_by[0]);

  // The inner's names: each plain column or column alias to its column, and
  // the one CASE under the key's name.
  std::map<std::string, std::string> columns;
  const sql::SqlExpr* bucket = nullptr;
  for (const auto& item : inner.columns) {
    if (auto* c = item.as<sql::SelectColumn::Column>()) {
      columns[bare_name(c->name)] = bare_name(c->name);
    } else if (auto* a = item.as<sql::SelectColumn::ColumnAlias>()) {
      columns[bare_name(a->alias)] = bare_name(a->column);
    } else if (auto* e = item.as<sql::SelectColumn::Expression>();
               e && e->alias && bare_name(*e->alias) == key && !bucket && is_bucket_case(e->expr)) {
      bucket = &e->expr;
    } else {
      return std::nullopt;
    }
  }
  if (!bucket || columns.contains(key)) return std::nullopt;

  sql::SelectStatement out;
  out.from = inner.from;
  // The inner's WHERE reads the table's own columns: it filters the same rows.
  out.where_clause = inner.where_clause;
  out.order_by = outer.order_by;
  out.limit = outer.limit;
  out.offset = outer.offset;
  std::vector<std::string> names;  // the outer's output names
  for (const auto& item : outer.columns) {
    if (auto* c = item.as<sql::SelectColumn::Column>()) {
      if (bare_name(c->name) != key) return std::nullopt;
      out.columns.emplace_back(sql::SelectColumn::Expression{*bucket, key});
      names.push_back(key);
    } else if (auto* a = item.as<sql::SelectColumn::ColumnAlias>()) {
      if (bare_name(a->column) != key) return std::nullopt;
      out.columns.emplace_back(sql::SelectColumn::Expression{*bucket, a->alias});
      names.push_back(bare_name(a->alias));
    } else if (auto* g = item.as<sql::SelectColumn::Aggregate>()) {
      if (g->distinct) return std::nullopt;
      sql::SelectColumn::Aggregate call = *g;
      const bool counts_rows = !g->column || *g->column == "*";
      if (!counts_rows) {
        auto source = columns.find(bare_name(*g->column));
        if (source == columns.end()) return std::nullopt;
        call.column = source->second;
      }
      const std::string name = g->alias ? *g->alias : aggregate_display_name(g->func, g->column);
      call.alias = name;
      names.push_back(bare_name(name));
      out.columns.emplace_back(std::move(call));
    } else {
      return std::nullopt;
    }
  }
  // Grouped by the name of the first item that shows the key (the CASE
  // under that name in the select list); a key shown nowhere is left alone.
  for (const auto& item : out.columns) {
    auto* e = item.as<sql::SelectColumn::Expression>();
    if (e && e->alias) {
      out.group_by = {*e->alias};
      break;
    }
  }
  if (out.group_by.empty()) return std::nullopt;
  // ORDER BY an output name or a position reads the same column either way.
  for (const auto& clause : outer.order_by) {
    if (clause.expr) {
      auto* column = clause.expr->as<sql::SqlExpr::Column>();
      if (!column || column->name != clause.column) return std::nullopt;
    }
    const std::string name = bare_name(clause.column);
    if (!is_position(name) && std::find(names.begin(), names.end(), name) == names.end()) return std::nullopt;
  }
  return out;
}

}  // namespace zarn::query::routes

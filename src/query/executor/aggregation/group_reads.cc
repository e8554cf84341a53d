/*
 * Walks a grouped statement's select items, then HAVING, then ORDER BY, and answers false at the
 * first name the readable set cannot supply. The select items go first because they collect the
 * aliases that the later clauses may use. Names are compared in bare form, so a qualified
 * reference matches its unqualified entry.
 */
#include "query/executor/aggregation/group_reads.h"

#include <algorithm>
#include <vector>

#include "query/executor/core/table_names.h"
#include "query/executor/select/ordering.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

namespace {


}  // namespace

// An expression that names no column, such as a constant, is covered, since all_of over an empty
// list is true.
bool GroupReadable::covers(const sql::SqlExpr& e) const {
  std::vector<std::string> refs;
  sql::collect_expr_columns_into(e, refs);
  return std::all_of(refs.begin(), refs.end(), [&](const std::string& r) {
    return names.count(bare_name(r)) || names.count(std::string(trim_double_quotes(r)));
  });
}

// Items, HAVING and ORDER BY read only the key and the aggregates: any
// other column would need the group's first row, which the scan does not
// keep.
bool reads_keys_and_aggregates(const sql::SelectStatement& stmt, const AggregationPlan& plan,
                               const GroupReadable& readable) {
  // Aliases go into a copy, so one select item cannot pass by naming another's alias; only HAVING
  // is tested against the copy.
  GroupReadable with_aliases = readable;
  std::set<std::string> output_names;
  for (const auto& item : plan.items) {
    if (auto* c = item.as<sql::SelectColumn::Column>()) {
      if (!readable.names.count(bare_name(c->name))) return false;
      output_names.insert(bare_name(c->name));
    } else if (auto* a = item.as<sql::SelectColumn::ColumnAlias>()) {
      if (!readable.names.count(bare_name(a->column))) return false;
      output_names.insert(a->alias);
      with_aliases.names.insert(a->alias);
    } else if (auto* e = item.as<sql::SelectColumn::Expression>()) {
      if (!readable.covers(e->expr)) return false;
      if (e->alias) {
        output_names.insert(*e->alias);
        with_aliases.names.insert(*e->alias);
      }
    } else {
      return false;
    }
  }
  if (plan.having && !with_aliases.covers(*plan.having)) return false;
  for (size_t i = 0; i < stmt.order_by.size(); ++i) {
    const auto& item = stmt.order_by[i];
    // Read by the same index, so the plan needs a source for every ORDER BY item.
    const auto& source = plan.order_sources[i];
    if (order_position(item)) {
      continue;  // a select item by its place
    } else if (source.rewritten) {
      if (!readable.covers(*source.rewritten)) return false;
    } else if (source.hidden) {
      continue;
    } else if (item.expr) {
      if (!readable.covers(*item.expr)) return false;
    } else {
      // With `k AS g`, ORDER BY g passes through output_names although g is no readable name.
      const std::string text(trim_double_quotes(item.column));
      if (!output_names.count(text) && !readable.names.count(bare_name(text)) && !readable.names.count(text))
        return false;
    }
  }
  return true;
}

}  // namespace zarn::query

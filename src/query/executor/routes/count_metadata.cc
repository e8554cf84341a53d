/*
 * Recognises a select list that is one bare row count and answers it from the table's active row
 * count, without a scan. Both public label functions share one shape test and differ only in
 * whether a WHERE must be present or absent; the route uses the unfiltered one and declines when
 * it gets no label.
 */
#include "query/executor/routes/count_metadata.h"

#include <cctype>

#include "query/executor/routes/route_support.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

std::optional<std::string> count_label(const sql::SelectStatement& s, bool filtered) {
  // ORDER BY, LIMIT and OFFSET are not tested here, so a caller has to apply them to the single
  // row.
  if (s.columns.size() != 1 || s.where_clause.has_value() != filtered || !s.group_by.empty() ||
      !s.group_by_exprs.empty() || s.having || !s.joins.empty() || s.distinct || s.distinct_on)
    return std::nullopt;
  const auto* agg = s.columns[0].as<sql::SelectColumn::Aggregate>();
  if (!agg || agg->func != sql::AggregateFunction::Count || agg->distinct) return std::nullopt;
  // An argument starting with a digit is a constant and never null, so it counts every row; a
  // named column may hold nulls and is refused.
  if (agg->column && *agg->column != "*" &&
      !(!agg->column->empty() && std::isdigit(static_cast<unsigned char>((*agg->column)[0]))))
    return std::nullopt;
  // Without FROM the count is over the one row a SELECT without FROM has.
  if (!s.from || !s.from->as<sql::FromItem::Table>()) return std::nullopt;
  // The general road names an unaliased count by its argument: COUNT(1).
  if (agg->alias) return *agg->alias;
  return agg->column && *agg->column != "*" ? "COUNT(" + *agg->column + ")" : std::string("COUNT(*)");
}

}  // namespace

std::optional<std::string> count_star_label(const sql::SelectStatement& s) { return count_label(s, false); }

std::optional<std::string> filtered_count_label(const sql::SelectStatement& s) { return count_label(s, true); }

FastPath<RouteAnswer> count_star_metadata(RouteInput& in) {
  const auto label = count_star_label(in.stmt);
  if (!label) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto row, one_int64_row(*label, static_cast<int64_t>(in.table.active_row_count())));
  return RouteAnswer::finished(one_row_answer(std::move(row), in.stmt));
}

}  // namespace zarn::query

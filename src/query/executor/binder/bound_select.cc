#include "query/executor/binder/bound_select.h"

#include <type_traits>
#include <variant>

#include "query/executor/aggregation/driver.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/executor/window/window_functions.h"

namespace zarn::query {

BoundSelect bind_select(const sql::SelectStatement& stmt, const BoundTable& table) {
  BoundSelect b{.table = table};
  if (stmt.where_clause) {
    b.filtered = true;
    for (const sql::SqlExpr* c : conjuncts_of(*stmt.where_clause)) {
      const bool sub = contains_subquery(*c);
      b.subquery_conjuncts += sub ? 1 : 0;
      const bool exact = !sub && exact_scan_filter(*table.storage, *c, table.names).has_value();
      (exact ? b.pushed : b.residual).push_back(c);
    }
  }
  b.items = stmt.columns.size();
  b.read_columns = general_read_columns(stmt);
  b.aggregates = statement_aggregates(stmt);
  b.group_keys = stmt.group_by.size();
  b.having = stmt.having.has_value();
  b.order_keys = stmt.order_by.size();
  b.limit = stmt.limit;
  b.offset = stmt.offset;
  b.windowed = has_window_items(stmt);
  if (stmt.window_row_number_limit) b.numbered_rows = stmt.window_row_number_limit->second;
  b.distinct = stmt.distinct;
  if (stmt.distinct_on) {
    b.distinct_on_keys = stmt.distinct_on->size();
    // DISTINCT ON alone counts as aggregating: the list is asked alone.
    sql::SelectStatement items;
    items.columns = stmt.columns;
    b.distinct_on_aggregates = statement_aggregates(items);
  }
  b.joined = !stmt.joins.empty();
  return b;
}

bool bound_before_parse(const QuerySignature& signature) {
  using S = QuerySignature;
  return std::visit(
      [](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        return std::is_same_v<P, S::CountStar> || std::is_same_v<P, S::IdPointLookup> ||
               std::is_same_v<P, S::IdPointLookupProjected> || std::is_same_v<P, S::IdSetLookup> ||
               std::is_same_v<P, S::IdSetLookupProjected> || std::is_same_v<P, S::Scan> ||
               std::is_same_v<P, S::ScanProjected> || std::is_same_v<P, S::ScanLimit> ||
               std::is_same_v<P, S::ScanLimitProjected> || std::is_same_v<P, S::StringFilterScan> ||
               std::is_same_v<P, S::StringFilterScanLimit> || std::is_same_v<P, S::StringFilterScanProjected> ||
               std::is_same_v<P, S::StringFilterScanLimitProjected> || std::is_same_v<P, S::NumericRangeScan> ||
               std::is_same_v<P, S::NumericRangeScanProjected> || std::is_same_v<P, S::LikeScan>;
      },
      signature.kind);
}

BoundSelect bind_text(const QuerySignature& signature, std::optional<IntegerEquality> key, const BoundTable& table) {
  BoundSelect b{.table = table};
  b.signature = &signature;
  if (key) {
    b.filtered = true;
    b.read_columns = key->columns;
    b.key = std::move(key);
    return b;
  }
  std::visit(
      [&](const auto& p) {
        if constexpr (requires { p.columns; }) b.read_columns = p.columns;
        if constexpr (requires { p.limit; }) b.limit = p.limit;
        if constexpr (requires { p.offset; }) b.offset = p.offset;
        if constexpr (requires { p.id; } || requires { p.ids; } || requires { p.column; }) b.filtered = true;
      },
      signature.kind);
  return b;
}

}  // namespace zarn::query

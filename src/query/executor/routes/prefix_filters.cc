#include "query/executor/routes/prefix_filters.h"

#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

std::optional<storage::ScanFilter> prefix_range_filter(const BoundSelect& bound, const sql::SqlExpr& e) {
  const auto* like = sql::without_parens(e).as<sql::SqlExpr::Like>();
  if (!like || like->negated || like->pattern.size() < 2 || like->pattern.back() != '%') return std::nullopt;
  std::string prefix = like->pattern.substr(0, like->pattern.size() - 1);
  if (prefix.find_first_of("%_\\") != std::string::npos) return std::nullopt;
  auto column = plain_text_column(bound, like->column);
  if (!column) return std::nullopt;
  storage::ScanFilter::Range range{*column, storage::ScanBound{storage::ScanValue::from_string(prefix), true},
                                   std::nullopt};
  // The least text above every text that begins with the prefix: its last
  // byte below 0xFF raised, the bytes after it dropped. A prefix of 0xFF
  // bytes alone has none (no UTF-8 text holds that byte anyway).
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (!prefix.empty()) {
    prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    range.high = storage::ScanBound{storage::ScanValue::from_string(std::move(prefix)), false};
  }
  return storage::ScanFilter(std::move(range));
}

std::optional<storage::ScanFilter> filter_with_prefixes(const BoundSelect& bound, const sql::SqlExpr& where) {
  std::optional<storage::ScanFilter> out;
  bool prefixed = false;
  for (const sql::SqlExpr* c : conjuncts_of(where)) {
    auto part = prefix_range_filter(bound, *c);
    prefixed = prefixed || part.has_value();
    if (!part) part = exact_scan_filter(*bound.table.storage, *c, bound.table.names);
    if (!part) return std::nullopt;
    out = out ? storage::ScanFilter::both(std::move(*out), std::move(*part)) : std::move(*part);
  }
  if (!prefixed) return std::nullopt;
  return out;
}

}  // namespace zarn::query

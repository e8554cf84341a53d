#include "query/executor/routes/filtered_reads.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <iterator>

#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/reads/filtered/candidate_reads.h"
#include "storage/reads/scan_dispatch.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

namespace {

using Positions = std::vector<uint64_t>;

// Reading this many candidate rows costs about what a scan of one more
// column does.
constexpr size_t kFewCandidates = 8192;

}  // namespace

FastPath<RouteAnswer> scan_filter_intersect(RouteInput& in) {
  if (!in.stmt.where_clause || scan_row_budget(in.stmt)) return not_applicable;
  for (const auto& [name, type] : in.table.column_schema())
    if (!reads_as_plain_value(in.table, name)) return not_applicable;
  const std::optional<storage::ScanFilter> filter = exact_scan_filter(in.table, *in.stmt.where_clause, in.names);
  const auto* both = filter ? filter->as<storage::ScanFilter::And>() : nullptr;
  if (!both) return not_applicable;
  // Both sides must have a scan; a string equality (cost 0) is read alone.
  ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> left_cost, storage::scan_filter_cost(in.table, *both->left));
  ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> right_cost, storage::scan_filter_cost(in.table, *both->right));
  if (!left_cost || !right_cost || *left_cost == 0 || *right_cost == 0) return not_applicable;
  // The side the zone maps rank cheaper is scanned first; when it names few
  // rows they are read alone, else the other side's scan narrows them.
  const bool right_first = *right_cost < *left_cost;
  const storage::ScanFilter& first = right_first ? *both->right : *both->left;
  const storage::ScanFilter& second = right_first ? *both->left : *both->right;
  const storage::StoredScan intersect = [&]() -> FastPath<Positions> {
    FastPath<Positions> one = storage::scan_filter_candidates(in.table, first);
    if (!one.ok() || one.value().size() <= kFewCandidates) return one;
    FastPath<Positions> other = storage::scan_filter_candidates(in.table, second);
    if (!other.ok()) return other;
    Positions both_sides;
    std::set_intersection(one.value().begin(), one.value().end(), other.value().begin(), other.value().end(),
                          std::back_inserter(both_sides));
    return few_enough_candidates(in.table, std::move(both_sides), std::nullopt);
  };
  FastPath<std::shared_ptr<arrow::RecordBatch>> read = storage::read_filter_candidates(
      in.table, *filter, intersect, storage::filter_output(in.table, std::nullopt));
  if (!read.ok()) return std::move(read).without_value<RouteAnswer>();
  in.stmt.where_clause.reset();
  return RouteAnswer::source_batch(std::move(read).value());
}

FastPath<RouteAnswer> scan_filter_read(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  FastPath<std::shared_ptr<arrow::RecordBatch>> pushed =
      read_pushed_where(in.table, *in.stmt.where_clause, in.names, scan_row_budget(in.stmt));
  if (!pushed.ok()) return std::move(pushed).without_value<RouteAnswer>();
  in.stmt.where_clause.reset();
  return RouteAnswer::source_batch(std::move(pushed).value());
}

}  // namespace zarn::query

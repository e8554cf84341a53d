/*
 * Answers an OR of column predicates by collecting one ascending list of row positions per
 * predicate and merging the lists into a union. Two or more predicates without a string IN list
 * first go through a combined pass: they become lightweight requests, and parallel workers filter
 * the same row groups under one held map. When that pass declines, or was not eligible, the
 * predicates run one after another through the single-column scans. Both routes end in the same
 * merge, which relies on each list being sorted.
 */
#include "storage/file/mmap_scan/multi_predicate.h"

#include <algorithm>

#include "common/tasks/parallel.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/mmap_scan/string_scans.h"

namespace zarn::storage {

namespace {

using Positions = std::vector<uint64_t>;

// Sorted, each position once, the first `limit`. Every list is ascending,
// so each one is merged into those before it.
Positions union_of(std::vector<Positions> lists, std::optional<uint64_t> limit) {
  // For example, lists {1, 4, 9} and {4, 6} with limit 3 merge to 1, 4, 4, 6, 9, lose the repeated
  // 4, and are cut to 1, 4, 6.
  Positions out;
  for (Positions& list : lists) {
    // The boundary is kept as an index because the insert may reallocate and invalidate iterators.
    // Both sides of it must be sorted for the merge.
    const size_t middle = out.size();
    out.insert(out.end(), list.begin(), list.end());
    std::inplace_merge(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(middle), out.end());
  }
  // Duplicates go before the cut; cutting first would let a row matched by two predicates use up
  // two places of the limit.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (limit && out.size() > *limit) out.resize(*limit);
  return out;
}

// A predicate's own scan. Each list is ascending, so the first `limit` rows
// of the union lie among the first `limit` rows of the lists, and every scan
// may stop there.
FastPath<Positions> single_scan(OnDemandStorage& t, const MultiScanPredicate& p, std::optional<uint64_t> limit) {
  switch (p.kind) {
    case MultiScanPredicate::Kind::StringEqual: return mmap_string_eq_scan(t, p.column, p.text, limit);
    case MultiScanPredicate::Kind::Range: return mmap_range_scan(t, p.column, limit, p.lo, p.hi);
    case MultiScanPredicate::Kind::IntegerIn: return mmap_in_scan(t, p.column, p.integers, limit);
    case MultiScanPredicate::Kind::StringIn: return mmap_string_in_scan(t, p.column, p.texts, limit);
  }
  // Reached only if the kind holds a value outside the enumerators.
  return not_applicable;
}

// A leaf over a column the file does not hold selects no stored row; a leaf
// whose scan cannot answer makes the whole OR unanswerable here, since its
// rows would be missing from the union.
FastPath<Positions> separate_scans(OnDemandStorage& t, std::span<const MultiScanPredicate> predicates,
                                   std::optional<uint64_t> limit) {
  auto footer = load_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  // The loop below dereferences the footer for each predicate, so a null one may pass only when
  // there are none; the union is then empty.
  if (!*footer && !predicates.empty()) return not_applicable;
  std::vector<Positions> lists;
  for (const MultiScanPredicate& p : predicates) {
    if (!(*footer)->schema.column_index(p.column)) continue;
    auto rows = single_scan(t, p, limit);
    // Hands on an error and a not-applicable answer alike, and drops the lists gathered so far.
    if (!rows.ok()) return rows;
    lists.push_back(std::move(rows).value());
  }
  return union_of(std::move(lists), limit);
}

// The request only views the predicate's column, text and integers, so the predicate must outlive
// it and must not be a temporary copy.
ScanRequest request_of(const MultiScanPredicate& p) {
  ScanRequest r;
  r.column = p.column;
  switch (p.kind) {
    case MultiScanPredicate::Kind::Range:
      r.kind = ScanRequest::Kind::Range;
      r.lo = p.lo;
      r.hi = p.hi;
      break;
    case MultiScanPredicate::Kind::IntegerIn:
      r.kind = ScanRequest::Kind::IntegerIn;
      r.values = p.integers;
      break;
    // A string IN predicate would also land here and be read as an equality on its unused text, so
    // callers must keep that kind out, as multi_predicate_scan does.
    default:
      r.kind = ScanRequest::Kind::StringEqual;
      r.value = p.text;
      break;
  }
  return r;
}

// One pass over the mapped file for predicates without string IN lists;
// not applicable when the file has no footer or a worker cannot take its
// predicate.
FastPath<Positions> combined_pass(OnDemandStorage& t, std::span<const MultiScanPredicate> predicates,
                                  std::optional<uint64_t> limit) {
  auto footer = load_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  if (!*footer) return not_applicable;
  std::vector<ScanRequest> requests;
  std::vector<ResolvedColumn> columns;
  for (const MultiScanPredicate& p : predicates) {
    // Requests and columns are filled in step: index i means the same predicate in both, and later
    // in the answers.
    requests.push_back(request_of(p));
    columns.push_back(resolve_column(**footer, p.column));
  }
  // Held until the function returns, since the workers read the mapped bytes through a plain view.
  auto mapped = MappedTable::lock_or_fail(t, "File not open for multi-pred scan");
  if (!mapped.ok()) return std::move(mapped).error();
  const std::vector<RowGroupTask> tasks = row_group_tasks(**footer);
  const MultiScanShared shared{mapped->bytes(), &**footer, tasks, limit};
  // Sized before the workers start, so each one writes only its own slot and the vector never
  // grows under them.
  std::vector<FastPath<Positions>> answers(requests.size(), not_applicable);
  parallel::for_each(requests.size(), [&](size_t i) {
    answers[i] = multi_pred_scan_rg_worker(requests[i], columns[i], shared);
  });
  std::vector<Positions> lists;
  // Answers are examined in predicate order, so the first that is not a list decides: if predicate
  // 0 is not applicable and predicate 1 failed, the pass declines and the separate scans run.
  for (FastPath<Positions>& answer : answers) {
    if (answer.is_error()) return std::move(answer).error();
    if (!answer.ok()) return not_applicable;
    lists.push_back(std::move(answer).value());
  }
  return union_of(std::move(lists), limit);
}

}  // namespace

MultiScanPredicate MultiScanPredicate::string_equal(std::string column, std::string text) {
  MultiScanPredicate p;
  p.kind = Kind::StringEqual;
  p.column = std::move(column);
  p.text = std::move(text);
  return p;
}

// The bounds are stored as given; nothing here checks that lo is not above hi.
MultiScanPredicate MultiScanPredicate::range(std::string column, double lo, double hi) {
  MultiScanPredicate p;
  p.kind = Kind::Range;
  p.column = std::move(column);
  p.lo = lo;
  p.hi = hi;
  return p;
}

MultiScanPredicate MultiScanPredicate::integer_in(std::string column, std::vector<int64_t> values) {
  MultiScanPredicate p;
  p.kind = Kind::IntegerIn;
  p.column = std::move(column);
  p.integers = std::move(values);
  return p;
}

// One such predicate in an OR sends all of its predicates to the separate scans.
MultiScanPredicate MultiScanPredicate::string_in(std::string column, std::vector<std::string> texts) {
  MultiScanPredicate p;
  p.kind = Kind::StringIn;
  p.column = std::move(column);
  p.texts = std::move(texts);
  return p;
}

ResolvedColumn resolve_column(const FileFooter& footer, std::string_view name) {
  ResolvedColumn c;
  c.position = footer.schema.column_index(name);
  // For an unknown column the code keeps its default of 0, so test missing() before using it.
  if (c.position) c.code = footer.schema.columns[*c.position].second;
  return c;
}

FastPath<std::vector<uint64_t>> multi_pred_scan_rg_worker(const ScanRequest& request, const ResolvedColumn& column,
                                                          const MultiScanShared& shared) {
  // Must come first: the position is dereferenced below, and a missing column has no real type
  // code to choose a filter by.
  if (column.missing()) return Positions();
  std::optional<GroupFilter> filter;
  switch (request.kind) {
    case ScanRequest::Kind::Range: filter = range_group_filter(column.code, request.lo, request.hi); break;
    case ScanRequest::Kind::IntegerIn: filter = in_group_filter(column.code, request.values); break;
    case ScanRequest::Kind::StringEqual: {
      const std::string_view one[] = {request.value};
      filter = string_group_filter(column.code, one);
      break;
    }
  }
  // An empty filter means the column's storage code cannot serve this kind of request, which
  // differs from a filter that matches no rows.
  if (!filter) return not_applicable;
  auto rows = filter_mapped_groups(shared.map, *shared.footer, *column.position, shared.tasks, *filter,
                                   shared.limit, true);
  if (!rows.ok()) return std::move(rows).error();
  return std::move(rows).value();
}

FastPath<std::vector<uint64_t>> multi_predicate_scan(OnDemandStorage& t,
                                                     std::span<const MultiScanPredicate> predicates,
                                                     std::optional<uint64_t> limit) {
  const bool any_string_in = std::any_of(predicates.begin(), predicates.end(), [](const MultiScanPredicate& p) {
    return p.kind == MultiScanPredicate::Kind::StringIn;
  });
  // A lone predicate gains nothing from sharing a pass, and an empty list also skips it and yields
  // no rows.
  if (predicates.size() >= 2 && !any_string_in) {
    auto combined = combined_pass(t, predicates, limit);
    if (combined.applicable()) return combined;
  }
  return separate_scans(t, predicates, limit);
}

}  // namespace zarn::storage

// Probes of the secondary indexes for the SELECT index route: full composite
// keys, leading parts of a composite key (optionally with a range on the next
// column), and comparisons, ranges and IN lists on one column. Each answers
// the matching row ids, "not applicable" when no index fits (the route then
// takes another access path), or an error.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/index/index_manager.h"

namespace zarn::storage {

// The condition of a single-column lookup.
struct IndexPredicate {
  enum class Op : uint8_t { Eq, Between, Gt, Ge, Lt, Le, In };
  Op op = Op::Eq;
  // Eq and the comparisons: one value; Between: low then high (both
  // included); In: the listed values.
  std::vector<data::Value> values;

  static IndexPredicate eq(data::Value v) { return {Op::Eq, {std::move(v)}}; }
  static IndexPredicate between(data::Value low, data::Value high) { return {Op::Between, {std::move(low), std::move(high)}}; }
  static IndexPredicate compare(Op op, data::Value v) { return {op, {std::move(v)}}; }
  static IndexPredicate in(std::vector<data::Value> values) { return {Op::In, std::move(values)}; }
};

// A range on the column right after an equality prefix; both bounds included.
struct IndexPrefixRange {
  std::string column;
  data::Value low;
  data::Value high;
};

// Row ids of the full key of the multi-column index over exactly `columns`
// (in that order). Stored parts that hold the same number in another numeric
// kind match too.
FastPath<RowIds> index_lookup_composite(IndexManager& manager, const std::vector<std::string>& columns,
                                        const RowValues& equalities);

// Row ids of the keys that start with the equality values of the leading
// columns of the multi-column index over `columns`, in key order for an
// ordered index and ascending for a hash index (which cannot take a range).
FastPath<RowIds> index_prefix_lookup(IndexManager& manager, const std::vector<std::string>& columns,
                                     const RowValues& equalities, const std::optional<IndexPrefixRange>& range);

// Row ids of the rows whose column satisfies the predicate, through a
// single-column index: ranges need an ordered index; Eq and In prefer a hash
// index. Probe values are taken in the column's own type (an integer column
// asked for 2.5 matches nothing, for > 2.5 matches from 3; NaN equals nothing),
// and ranges never return rows whose value is Null.
FastPath<RowIds> index_range_lookup(IndexManager& manager, const std::string& column,
                                    const IndexPredicate& predicate);

// About how many row ids index_range_lookup answers for a range (any
// predicate but Eq and In), from the ordered index alone, for choosing
// between the index and a scan: exact while the range holds few keys; past
// that, over numbers, the count of its first keys scaled by the width of the
// whole range, and over other keys a count that stops once above `limit` or half the
// index's rows.
// `indexed` is every row id the index holds. Not applicable when no ordered
// index of the column fits or it holds no row (a table with rows and an
// empty index tells nothing).
struct RangeEstimate {
  uint64_t rows = 0;
  uint64_t indexed = 0;
};
FastPath<RangeEstimate> index_range_estimate(IndexManager& manager, const std::string& column,
                                             const IndexPredicate& predicate, uint64_t limit);

// Entries of a hash index whose composite key starts with `prefix` (parts
// matched with index_key_loose_eq): their row ids, sorted ascending.
RowIds index_probe_composite(const HashEntries& entries, const std::vector<IndexKey>& prefix);

// The same over an ordered index, in key order; with a range, the part after
// the prefix must lie within [low, high] (numbers compared by value, Null
// parts never within).
RowIds index_btree_prefix_scan(const BTreeEntries& entries, const std::vector<IndexKey>& prefix,
                               const std::optional<std::pair<IndexKey, IndexKey>>& range);

// index_btree_prefix_scan or index_probe_composite, by the index's kind.
RowIds index_candidates_for_key(const IndexData& index, const std::vector<IndexKey>& parts);

}  // namespace zarn::storage

/*
 * Maps a filter tree onto the mapped-file scans by recursion. Both candidate functions go through
 * candidates_up_to, which prices the children of an AND with scan_filter_cost and descends into
 * one of them, and which tries to flatten an OR into one predicate list before it scans the two
 * sides apart. Literals are converted to doubles or int64 values first, and one that cannot be
 * converted without changing its meaning makes its leaf undispatchable. Pricing and scanning share
 * these converters, so they agree on what numeric leaves can be answered.
 */
#include "storage/reads/scan_dispatch.h"

#include <cmath>
#include <limits>
#include <string>

#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/multi_predicate.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/mmap_scan/string_scans.h"

namespace zarn::storage {

namespace {

using Candidates = FastPath<std::vector<uint64_t>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Past this limit neighbouring integers share a double: 2^53 + 1 rounds to 2^53, so a bound made
// from it would select for another number.
constexpr uint64_t kExactFloatInts = uint64_t{1} << 53;
// Ranks a range without zone maps behind realistic row counts while still marking it as
// dispatchable, which an empty cost would not. Two of them in an OR add up to 2^63 - 2, which
// still fits without saturating.
constexpr uint64_t kNoZoneMapCost = (uint64_t{1} << 62) - 1;


// An integer literal of magnitude at most 2^53, which a double holds exactly.
std::optional<int64_t> exact_small_integer(const ScanLiteral& v) {
  if (v.kind() == ScanLiteral::Kind::Int) {
    const int64_t i = v.as_int();
    // The negation is done in unsigned arithmetic because -INT64_MIN overflows int64_t. Here
    // INT64_MIN becomes 2^63, which then fails the limit below.
    const uint64_t magnitude = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    if (magnitude <= kExactFloatInts) return i;
  }
  if (v.kind() == ScanLiteral::Kind::UInt && v.as_uint() <= kExactFloatInts) return static_cast<int64_t>(v.as_uint());
  return std::nullopt;
}

std::string column_name(std::string_view ref) { return std::string(bare_column_ref(ref)); }

// True for an empty list as well, so an empty IN list on a text column counts as a string list and
// has to be told apart by the column type in is_string_in.
bool all_strings(std::span<const ScanLiteral> values) {
  for (const ScanLiteral& v : values)
    if (v.kind() != ScanLiteral::Kind::String) return false;
  return true;
}

// The closed interval a comparison or range is widened to; none when a
// literal does not suit the column.
std::optional<std::pair<double, double>> interval_of(const TableStorage& storage, const ScanFilter& f) {
  if (const auto* c = f.as<ScanFilter::Compare>()) {
    const auto v = numeric_literal_for_column(storage, column_name(c->column), c->value);
    if (!v) return std::nullopt;
    // The interval is closed, so strict operators lose their strictness: x < 5 becomes [-inf, 5]
    // and rows equal to 5 come back as candidates. NotEq leaves out a single point, which one
    // interval cannot express.
    switch (c->op) {
      case ScanOperator::Eq: return std::pair{*v, *v};
      case ScanOperator::Lt: case ScanOperator::Le: return std::pair{-kInf, *v};
      case ScanOperator::Gt: case ScanOperator::Ge: return std::pair{*v, kInf};
      case ScanOperator::NotEq: return std::nullopt;
    }
    return std::nullopt;
  }
  const auto* r = f.as<ScanFilter::Range>();
  // Without bounds a range only asks for a value, which NaN also is: no
  // interval holds exactly that.
  if (!r || (!r->low && !r->high)) return std::nullopt;
  const std::string name = column_name(r->column);
  // A missing bound stays infinite, so a range with only a low bound of 3 becomes [3, +inf]. One
  // unsuitable bound rejects the whole range, even if the other converts.
  double lo = -kInf, hi = kInf;
  if (r->low) {
    const auto v = numeric_literal_for_column(storage, name, r->low->value);
    if (!v) return std::nullopt;
    lo = *v;
  }
  if (r->high) {
    const auto v = numeric_literal_for_column(storage, name, r->high->value);
    if (!v) return std::nullopt;
    hi = *v;
  }
  return std::pair{lo, hi};
}

// Looks at the literal alone. Callers that need a text column have to check its type themselves.
bool is_string_equality(const ScanFilter& f) {
  const auto* c = f.as<ScanFilter::Compare>();
  return c && c->op == ScanOperator::Eq && c->value.kind() == ScanLiteral::Kind::String;
}

bool is_string_in(const TableStorage& storage, const ScanFilter::In& in) {
  // The column type is an optional, so an unknown column compares unequal to String and gives
  // false.
  return all_strings(in.values) && storage.has_column(column_name(in.column)) == DataType::String;
}

// Union of two ascending lists, each value once.
std::vector<uint64_t> merge_ascending(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> out;
  out.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Takes the smaller head, or the only one left, and then both lists step past that value: {1,
    // 3} and {3, 4} give 1, 3, 4. A value repeated inside one input would be repeated in the
    // output, so each input must already be free of duplicates.
    const uint64_t v = j == b.size() || (i < a.size() && a[i] <= b[j]) ? a[i] : b[j];
    out.push_back(v);
    if (i < a.size() && a[i] == v) ++i;
    if (j < b.size() && b[j] == v) ++j;
  }
  return out;
}

// The leaves of an OR chain as the combined pass takes them: string
// equalities and IN lists on text columns, numeric intervals and integer IN
// lists; none when some leaf is anything else (the leaves are then scanned
// one by one).
std::optional<std::vector<MultiScanPredicate>> or_chain_predicates(const TableStorage& storage,
                                                                   const ScanFilter& filter) {
  std::vector<MultiScanPredicate> out;
  std::vector<const ScanFilter*> todo{&filter};
  while (!todo.empty()) {
    const ScanFilter* f = todo.back();
    todo.pop_back();
    if (const auto* o = f->as<ScanFilter::Or>()) {
      // The right side is pushed first so that the stack returns the leaves from left to right: (a
      // OR b) OR c gives a, b, c.
      todo.push_back(o->right.get());
      todo.push_back(o->left.get());
      continue;
    }
    if (is_string_equality(*f)) {
      const auto* c = f->as<ScanFilter::Compare>();
      // Giving up on the chain sends this leaf to candidates_up_to on its own, where the string
      // scan itself answers for the wrong column type.
      if (storage.has_column(column_name(c->column)) != DataType::String) return std::nullopt;
      out.push_back(MultiScanPredicate::string_equal(column_name(c->column), c->value.as_string()));
    } else if (const auto* in = f->as<ScanFilter::In>()) {
      if (is_string_in(storage, *in)) {
        std::vector<std::string> texts;
        for (const ScanLiteral& v : in->values) texts.push_back(v.as_string());
        out.push_back(MultiScanPredicate::string_in(column_name(in->column), std::move(texts)));
      } else if (auto values = in_list_to_i64_values(storage, column_name(in->column), in->values)) {
        out.push_back(MultiScanPredicate::integer_in(column_name(in->column), std::move(*values)));
      } else {
        return std::nullopt;
      }
    } else if (const auto interval = interval_of(storage, *f)) {
      // interval_of succeeds only for a comparison or a range, so when c is null the Range pointer
      // is valid.
      const auto* c = f->as<ScanFilter::Compare>();
      const std::string column = column_name(c ? c->column : f->as<ScanFilter::Range>()->column);
      out.push_back(MultiScanPredicate::range(column, interval->first, interval->second));
    } else {
      // An AND below the OR ends here too, which leaves the whole OR to the two-sided union.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<double> numeric_literal_for_column(const TableStorage& storage, std::string_view column,
                                                 const ScanLiteral& value) {
  const auto type = storage.has_column(column);
  if (!type || !(is_int64_range_type(*type) || is_float_type(*type))) return std::nullopt;
  // An integer beyond 2^53 fails this test and is not a Float either, so it ends as none instead
  // of being rounded to a neighbour.
  if (const auto i = exact_small_integer(value)) return static_cast<double>(*i);
  // The range scan compares integer columns with the ceiling of a lower and
  // the floor of an upper bound, so a fraction selects exactly.
  if (value.kind() == ScanLiteral::Kind::Float && std::isfinite(value.as_float())) return value.as_float();
  return std::nullopt;
}

std::optional<std::vector<int64_t>> in_list_to_i64_values(const TableStorage& storage, std::string_view column,
                                                          std::span<const ScanLiteral> values) {
  const auto type = storage.has_column(column);
  if (!type) return std::nullopt;
  const bool integer = is_int64_range_type(*type);
  if (!integer && !is_float_type(*type)) return std::nullopt;
  std::vector<int64_t> out;
  out.reserve(values.size());
  // One unsuitable value rejects the whole list. On a float column, IN (1, 2.5) could not drop 2.5
  // without losing the rows that match it.
  for (const ScanLiteral& v : values) {
    if (integer && v.kind() == ScanLiteral::Kind::Int) {
      out.push_back(v.as_int());
    } else if (integer && v.kind() == ScanLiteral::Kind::UInt && v.as_uint() < (uint64_t{1} << 63)) {
      // The test against 2^63 keeps this cast from turning a large unsigned value negative.
      out.push_back(static_cast<int64_t>(v.as_uint()));
    } else if (const auto i = exact_small_integer(v); !integer && i) {
      out.push_back(*i);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Result<ZoneMapEstimate> zone_map_range_estimate(TableStorage& storage, std::string_view column, double lo,
                                                double hi) {
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(storage.file_object()));
  ZoneMapEstimate out;
  if (!footer) return out;
  const auto position = footer->schema.column_index(column);
  if (!position) return out;
  // Casting a double outside the int64 range is undefined, so such values are clamped first and
  // infinite bounds become the int64 limits. The upper test uses 2^63 because INT64_MAX itself has
  // no exact double.
  auto saturate = [](double v) {
    if (std::isnan(v)) return int64_t{0};
    if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v);
  };
  // Rounding inwards fits the interval to integers: [2.5, 4.5] becomes 3 to 4. Float entries are
  // compared with the unrounded bounds instead.
  const int64_t low = saturate(std::ceil(lo)), high = saturate(std::floor(hi));
  auto add = [](auto& total, uint64_t n) {
    using T = std::remove_reference_t<decltype(total)>;
    // Compares with the room left before adding, so the sum cannot wrap. The ceiling follows the
    // width of the total, which is 32 bits for the group count and 64 for the rows.
    total = n > std::numeric_limits<T>::max() - total ? std::numeric_limits<T>::max() : total + T(n);
  };
  for (uint64_t k = 0; k < footer->row_groups.size(); ++k) {
    const RowGroupMeta& g = footer->row_groups[k];
    const uint64_t live = g.deleted_count < g.row_count ? g.row_count - g.deleted_count : 0;
    add(out.total_rows, live);
    const ZoneMapEntry* entry = footer->zone_entry(k, *position);
    // A group without an entry stays a candidate, because nothing rules its rows out.
    bool candidate = true;
    if (entry) {
      out.has_zone_map = true;
      // The group is kept when its values overlap the interval: for [3, 7] a group spanning 7 to 9
      // counts and one spanning 8 to 9 does not.
      candidate = entry->is_float ? !(entry->max_float() < lo) && entry->min_float() <= hi
                                  : !(entry->max_int() < low) && entry->min_int() <= high;
    }
    // A fully deleted group adds to no candidate count, although total_groups still includes it.
    if (candidate && live > 0) {
      add(out.candidate_rows, live);
      add(out.candidate_groups, 1);
    }
  }
  out.total_groups = static_cast<uint32_t>(std::min<uint64_t>(footer->row_groups.size(), UINT32_MAX));
  return out;
}

Result<std::optional<uint64_t>> scan_filter_cost(TableStorage& storage, const ScanFilter& filter) {
  using Cost = std::optional<uint64_t>;
  if (const auto* a = filter.as<ScanFilter::And>()) {
    ZARN_ASSIGN_OR_RETURN(Cost left, scan_filter_cost(storage, *a->left));
    ZARN_ASSIGN_OR_RETURN(Cost right, scan_filter_cost(storage, *a->right));
    // Only one child of an AND will be scanned, so the pair costs what the cheaper one does. A
    // child without a cost leaves the choice to the other.
    if (left && right) return Cost(std::min(*left, *right));
    return left ? left : right;
  }
  if (const auto* o = filter.as<ScanFilter::Or>()) {
    ZARN_ASSIGN_OR_RETURN(Cost left, scan_filter_cost(storage, *o->left));
    ZARN_ASSIGN_OR_RETURN(Cost right, scan_filter_cost(storage, *o->right));
    // An OR needs both sides: rows that match only the undispatchable side would otherwise be
    // missing from the candidates.
    if (!left || !right) return Cost();
    return Cost(*right > UINT64_MAX - *left ? UINT64_MAX : *left + *right);
  }
  if (const auto* in = filter.as<ScanFilter::In>()) {
    if (is_string_in(storage, *in)) return Cost(in->values.size());
    if (in_list_to_i64_values(storage, column_name(in->column), in->values)) return Cost(in->values.size());
    return Cost();
  }
  // On a column that is not text this falls through to interval_of, which declines string
  // literals. The equality then has no cost, and an AND prefers its other child.
  if (is_string_equality(filter) &&
      storage.has_column(column_name(filter.as<ScanFilter::Compare>()->column)) == DataType::String)
    return Cost(0);
  const auto interval = interval_of(storage, filter);
  if (!interval) return Cost();
  const std::string_view column =
      filter.as<ScanFilter::Compare>() ? filter.as<ScanFilter::Compare>()->column : filter.as<ScanFilter::Range>()->column;
  ZARN_ASSIGN_OR_RETURN(ZoneMapEstimate estimate,
                        zone_map_range_estimate(storage, column_name(column), interval->first, interval->second));
  // One group with an entry is enough to use the estimate, in which groups without an entry count
  // with all their live rows.
  return Cost(estimate.has_zone_map ? estimate.candidate_rows : kNoZoneMapCost);
}

namespace {

// The candidates of `filter`, the first `limit` of them when a scan can stop
// there; `whole` tells that no scan stopped early (the list then holds every
// candidate).
FastPath<CandidatePrefix> candidates_up_to(TableStorage& storage, const ScanFilter& filter,
                                           std::optional<uint64_t> limit) {
  OnDemandStorage& t = storage.file_object();
  // A leaf's scan stopped early only when it found as many rows as allowed.
  auto leaf = [&](FastPath<std::vector<uint64_t>> rows) -> FastPath<CandidatePrefix> {
    if (!rows.ok()) return std::move(rows).without_value<CandidatePrefix>();
    // A list of exactly `limit` rows counts as cut short even if the scan had just reached the
    // end: limit 10 with 10 rows found gives false. This must be worked out before the move below
    // empties `rows`.
    const bool whole = !limit || rows.value().size() < *limit;
    return CandidatePrefix{std::move(rows).value(), whole};
  };
  if (const auto* a = filter.as<ScanFilter::And>()) {
    auto left = scan_filter_cost(storage, *a->left);
    if (!left.ok()) return std::move(left).error();
    auto right = scan_filter_cost(storage, *a->right);
    if (!right.ok()) return std::move(right).error();
    if (!*left && !*right) return not_applicable;
    // Equal costs keep the left child. With a range priced at 500 rows on the left and a text
    // equality at 0 on the right, the right one is scanned.
    const bool take_right = !*left || (*right && **left > **right);
    // The limit can be handed down because the result is the child's own candidate list and not an
    // intersection that might shrink it.
    return candidates_up_to(storage, take_right ? *a->right : *a->left, limit);
  }
  if (const auto* o = filter.as<ScanFilter::Or>()) {
    // One pass over the file for a chain of simple leaves.
    if (auto chain = or_chain_predicates(storage, filter)) return leaf(multi_predicate_scan(t, *chain, limit));
    // Both sides are read without the limit, since merged prefixes would have gaps: if the left
    // stopped at row 100 and the right at row 10, right-hand matches between them would be
    // missing.
    auto left = candidates_up_to(storage, *o->left, std::nullopt);
    if (left.is_error()) return left;
    auto right = candidates_up_to(storage, *o->right, std::nullopt);
    if (right.is_error()) return right;
    // Checked only after both sides ran, so an error on the right is reported even when the left
    // merely declined.
    if (!left.ok() || !right.ok()) return not_applicable;
    if (right.value().positions.empty()) return left;
    return CandidatePrefix{merge_ascending(left.value().positions, right.value().positions), true};
  }
  if (const auto* in = filter.as<ScanFilter::In>()) {
    const std::string name = column_name(in->column);
    if (is_string_in(storage, *in)) {
      std::vector<std::string> values;
      values.reserve(in->values.size());
      for (const ScanLiteral& v : in->values) values.push_back(v.as_string());
      return leaf(mmap_string_in_scan(t, name, values, limit));
    }
    const auto values = in_list_to_i64_values(storage, name, in->values);
    if (!values) return not_applicable;
    return leaf(mmap_in_scan(t, name, *values, limit));
  }
  if (is_string_equality(filter)) {
    const auto* c = filter.as<ScanFilter::Compare>();
    return leaf(mmap_string_eq_scan(t, column_name(c->column), c->value.as_string(), limit));
  }
  const auto interval = interval_of(storage, filter);
  if (!interval) return not_applicable;  // not equal, null tests, literals that do not suit the column
  const std::string_view column =
      filter.as<ScanFilter::Compare>() ? filter.as<ScanFilter::Compare>()->column : filter.as<ScanFilter::Range>()->column;
  return leaf(mmap_range_scan(t, column_name(column), limit, interval->first, interval->second));
}

}  // namespace

FastPath<std::vector<uint64_t>> scan_filter_candidates(TableStorage& storage, const ScanFilter& filter) {
  // Without a limit no scan stops early, so `whole` is true here and can be dropped.
  FastPath<CandidatePrefix> all = candidates_up_to(storage, filter, std::nullopt);
  if (!all.ok()) return std::move(all).without_value<std::vector<uint64_t>>();
  return std::move(all).value().positions;
}

FastPath<CandidatePrefix> scan_filter_candidate_prefix(TableStorage& storage, const ScanFilter& filter, uint64_t limit) {
  return candidates_up_to(storage, filter, limit);
}

}  // namespace zarn::storage

/*
 * Finds the stored positions of live rows whose numeric value lies in a range or in a list of
 * integers. Both scans resolve the column from the cached footer, then build a zone-map test and a
 * row test suited to its kind, and hand them to walk_column_groups. Matches gather in one
 * Positions object, whose limit also stops the walk. Positions come out ascending because groups
 * and rows are visited in order.
 */
#include "storage/on_demand/mmap_scan/numeric_scans.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "storage/on_demand/column_types.h"
#include "storage/on_demand/mmap_scan/column_walk.h"
#include "storage/on_demand/mmap_scan/mapped_view.h"

namespace zarn::storage {

namespace {

// 2^63 is exact as a double but one more than the largest int64_t, so upper checks must treat it
// as out of range, while -2^63 is still a valid value.
constexpr double kTwo63 = 9223372036854775808.0;

// Integer codes, unsigned 64-bit included, compare as the signed values that
// every read of the column returns.
enum class NumericKind { Signed, Float, Bool };

std::optional<NumericKind> numeric_kind(StorageTypeCode code) {
  if (is_integer_code(code) || code == type_code::kTimestamp || code == type_code::kDate) return NumericKind::Signed;
  if (code == type_code::kFloat32 || code == type_code::kFloat64) return NumericKind::Float;
  if (code == type_code::kBool) return NumericKind::Bool;
  return std::nullopt;
}

// The footer and the schema position of a numeric column, or none.
struct NumericColumn {
  V4Footer footer;
  size_t position = 0;
  NumericKind kind = NumericKind::Signed;
};
// Keeps two outcomes apart: a footer that fails to load is an error, while no footer, an unknown
// name or a non-numeric column is not applicable.
FastPath<NumericColumn> resolve(OnDemandStorage& t, std::string_view name) {
  auto footer = load_v4_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  if (!*footer) return not_applicable;
  const auto position = (*footer)->schema.column_index(name);
  if (!position) return not_applicable;
  const auto kind = numeric_kind((*footer)->schema.columns[*position].second);
  if (!kind) return not_applicable;
  return NumericColumn{std::move(**footer), *position, *kind};
}

// The integers of [lo, hi] as an inclusive range of the column's domain,
// none when it holds none of them.
std::optional<std::pair<int64_t, int64_t>> integer_bounds(double lo, double hi) {
  // NaN has to be caught here because it would slip through the ordinary comparisons. A range
  // wholly outside int64_t holds no column value either.
  if (std::isnan(lo) || std::isnan(hi) || lo > hi || lo >= kTwo63 || hi < -kTwo63) return std::nullopt;
  // Rounding inward keeps just the integers inside: [1.2, 3.9] becomes 2..3, while [2.1, 2.9]
  // becomes 3..2 and so holds none.
  const double l = std::ceil(lo), h = std::floor(hi);
  if (l > h) return std::nullopt;
  // The ends are clamped before the cast, since converting an out-of-range double to int64_t is
  // undefined. An infinite bound thus becomes the end of the domain.
  const int64_t low = l <= -kTwo63 ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(l);
  const int64_t high = h >= kTwo63 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(h);
  return std::pair<int64_t, int64_t>{low, high};
}

struct Positions {
  std::vector<uint64_t> rows;
  uint64_t limit;
  bool full() const { return rows.size() >= limit; }
};

// Appends the live rows of the group whose value passes `test`.
template <class Values, class Test>
bool collect(const ColumnGroup& g, const Values& values, Positions& out, Test test) {
  for (uint64_t r = 0; r < g.rows; ++r) {
    // Tested before each row, so the list never grows past the limit. The false answer travels
    // through the visitor and ends the whole walk.
    if (out.full()) return false;
    if (g.live(r) && test(values[r])) out.rows.push_back(g.first_position + r);
  }
  return !out.full();
}

// A limit of 0 still opens and maps the file, reading no group.
std::function<bool(const ColumnGroup&)> stop_at_once() {
  return [](const ColumnGroup&) { return false; };
}

// Values are packed eight to a byte, lowest bit first: row 10 is bit 2 of byte 1.
bool bool_at(const ColumnData::Bool& b, uint64_t r) { return (b.data[r / 8] >> (r % 8)) & 1; }

}  // namespace

FastPath<std::vector<uint64_t>> mmap_range_scan(OnDemandStorage& t, std::string_view column,
                                                std::optional<uint64_t> limit, double lo, double hi) {
  auto resolved = resolve(t, column);
  if (!resolved.ok()) return resolved.applicable() ? FastPath<std::vector<uint64_t>>(std::move(resolved).error())
                                                   : not_applicable;
  const NumericColumn& c = resolved.value();
  Positions out{{}, limit.value_or(std::numeric_limits<uint64_t>::max())};
  ZonePrune prune;
  std::function<bool(const ColumnGroup&)> visit;
  const auto ints = integer_bounds(lo, hi);
  switch (c.kind) {
    case NumericKind::Signed:
      // `!ints` must be tested before the bounds are dereferenced. An entry flagged as float says
      // nothing usable about an integer column, so its group is not ruled out.
      prune = [&](const ZoneMapEntry& e) { return !e.is_float && (!ints || e.max_int() < ints->first || e.min_int() > ints->second); };
      visit = [&](const ColumnGroup& g) {
        const auto* v = g.values->get_if<ColumnData::Int64>();
        if (!ints) return false;
        // A group decoded to some other kind is passed over, and true keeps the walk going.
        return !v || collect(g, v->values, out, [&](int64_t x) { return ints->first <= x && x <= ints->second; });
      };
      break;
    case NumericKind::Float:
      // Written as a negated overlap so that a NaN bound prunes the group, matching the row test,
      // which NaN also fails.
      prune = [&](const ZoneMapEntry& e) { return e.is_float && !(e.max_float() >= lo && e.min_float() <= hi); };
      visit = [&](const ColumnGroup& g) {
        const auto* v = g.values->get_if<ColumnData::Float64>();
        return !v || collect(g, v->values, out, [&](double x) { return lo <= x && x <= hi; });
      };
      break;
    case NumericKind::Bool: {
      // NaN would compare false with 0.5 below and be taken for 0, so it is answered here, before
      // the file is mapped. `prune` stays empty for this kind, as zone maps hold no entries for
      // it.
      if (std::isnan(lo) || std::isnan(hi)) return std::vector<uint64_t>();
      const int low = lo > 0.5 ? 1 : 0, high = hi > 0.5 ? 1 : 0;
      // `low` and `high` are captured by value because they belong to this case's block, and the
      // visitor runs after the switch has ended.
      visit = [&, low, high](const ColumnGroup& g) {
        const auto* v = g.values->get_if<ColumnData::Bool>();
        if (!v) return true;
        for (uint64_t r = 0; r < std::min<uint64_t>(g.rows, v->len); ++r) {
          if (out.full()) return false;
          const int x = bool_at(*v, r) ? 1 : 0;
          if (g.live(r) && low <= x && x <= high) out.rows.push_back(g.first_position + r);
        }
        return !out.full();
      };
      break;
    }
  }
  auto walked = walk_column_groups(t, c.footer, c.position, "File not open for range scan", prune,
                                   out.full() ? stop_at_once() : visit);
  if (!walked.ok()) return std::move(walked).error();
  return std::move(out.rows);
}

FastPath<std::vector<uint64_t>> mmap_in_scan(OnDemandStorage& t, std::string_view column,
                                             std::span<const int64_t> values, std::optional<uint64_t> limit) {
  // An empty list is answered before the column is looked up, so even an unknown name gives an
  // empty result here.
  if (values.empty()) return std::vector<uint64_t>();
  auto resolved = resolve(t, column);
  if (!resolved.ok()) return resolved.applicable() ? FastPath<std::vector<uint64_t>>(std::move(resolved).error())
                                                   : not_applicable;
  const NumericColumn& c = resolved.value();
  if (c.kind == NumericKind::Bool) return not_applicable;

  // Sorting puts the smallest and largest value at the ends, where the zone-map tests take them
  // from. The list is known to be non-empty by now.
  std::vector<int64_t> distinct(values.begin(), values.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const int64_t m = distinct.front(), M = distinct.back();
  // Short lists are searched in place; long ones cost one hash lookup per row.
  std::unordered_set<int64_t> hashed;
  // An empty `hashed` is the signal that `distinct` is searched instead; with 17 or more distinct
  // values the set is filled and used.
  if (distinct.size() > 16) hashed.insert(distinct.begin(), distinct.end());
  auto contains = [&](int64_t x) {
    return hashed.empty() ? std::find(distinct.begin(), distinct.end(), x) != distinct.end() : hashed.count(x) > 0;
  };

  Positions out{{}, limit.value_or(std::numeric_limits<uint64_t>::max())};
  ZonePrune prune;
  std::function<bool(const ColumnGroup&)> visit;
  switch (c.kind) {
    case NumericKind::Signed:
      // Only the list's outer range is compared: for {5, 9} a group spanning 10..20 is skipped,
      // but one spanning 6..8 is still read.
      prune = [&](const ZoneMapEntry& e) { return !e.is_float && (e.max_int() < m || e.min_int() > M); };
      visit = [&](const ColumnGroup& g) {
        const auto* v = g.values->get_if<ColumnData::Int64>();
        return !v || collect(g, v->values, out, contains);
      };
      break;
    case NumericKind::Float:
      prune = [&](const ZoneMapEntry& e) {
        // Converting `m` and `M` may round them, but rounding keeps order, so a group holding an
        // exact match still passes.
        return e.is_float && !(e.max_float() >= static_cast<double>(m) && e.min_float() <= static_cast<double>(M));
      };
      visit = [&](const ColumnGroup& g) {
        const auto* v = g.values->get_if<ColumnData::Float64>();
        return !v || collect(g, v->values, out, [&](double x) {
          // The range checks come first because they reject NaN and values whose cast would be
          // undefined. Then 3.0 can match a listed 3, while 3.5 is dropped by the truncation test.
          return x >= -kTwo63 && x < kTwo63 && std::trunc(x) == x && contains(static_cast<int64_t>(x));
        });
      };
      break;
    case NumericKind::Bool:
      break;
  }
  auto walked = walk_column_groups(t, c.footer, c.position, "File not open for IN scan", prune,
                                   out.full() ? stop_at_once() : visit);
  if (!walked.ok()) return std::move(walked).error();
  return std::move(out.rows);
}

}  // namespace zarn::storage

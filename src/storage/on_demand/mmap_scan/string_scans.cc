/*
 * Finds the stored positions of rows whose text equals one of a set of values, for single-value,
 * list and counting requests. All of them end in scan_strings, which prunes groups by byte length
 * and then tests plain strings row by row or dictionary rows through a table of matching codes.
 * The wanted values are held as views, so the caller's strings must stay alive during the scan.
 */
#include "storage/on_demand/mmap_scan/string_scans.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "storage/on_demand/column_types.h"
#include "storage/on_demand/mmap_scan/column_walk.h"
#include "storage/on_demand/mmap_scan/mapped_view.h"

namespace zarn::storage {

namespace {

std::string_view row_bytes(const ColumnData::String& s, uint64_t r) {
  // Row r lies between two neighbouring offsets: with offsets 0, 3, 7 row 1 is bytes 3 to 6.
  // Offsets that are reversed or run past the data read as empty text.
  const uint64_t start = s.offsets[r], end = s.offsets[r + 1];
  if (start > end || end > s.data.size()) return {};
  return {reinterpret_cast<const char*>(s.data.data()) + start, end - start};
}

// Distinct values with the range of their byte lengths, for zone-map pruning.
struct Wanted {
  std::unordered_set<std::string_view> values;
  // Starts at the maximum so that the first value replaces it. For "ab" and "abcde" the range
  // becomes 2..5, which rules out a group whose lengths are 6..9.
  int64_t shortest = std::numeric_limits<int64_t>::max();
  int64_t longest = 0;

  explicit Wanted(std::span<const std::string_view> list) {
    for (std::string_view v : list) {
      values.insert(v);
      shortest = std::min<int64_t>(shortest, static_cast<int64_t>(v.size()));
      longest = std::max<int64_t>(longest, static_cast<int64_t>(v.size()));
    }
  }
  bool contains(std::string_view v) const { return values.count(v) > 0; }
};

// Walks the string column for rows equal to one of the wanted values.
// Dictionary groups are matched by code: each entry is compared once.
FastPath<std::vector<uint64_t>> scan_strings(OnDemandStorage& t, std::string_view column, const Wanted& wanted,
                                             std::optional<uint64_t> limit, std::string_view not_open,
                                             bool fail_on_other_kind) {
  auto footer = load_v4_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  if (!*footer) return not_applicable;
  const auto position = (*footer)->schema.column_index(column);
  if (!position) return not_applicable;
  const StorageTypeCode code = (*footer)->schema.columns[*position].second;
  // Equality reports another column kind as invalid input, whereas the list scan declares itself
  // not applicable.
  if (code != type_code::kString && code != type_code::kStringDict) {
    if (fail_on_other_kind) return invalid_input("column '{}' is not a string column", column);
    return not_applicable;
  }
  const uint64_t cap = limit.value_or(std::numeric_limits<uint64_t>::max());
  std::vector<uint64_t> out;
  // String zone maps hold the shortest and longest byte length of a group.
  ZonePrune prune = [&](const ZoneMapEntry& e) {
    // Lengths can only exclude: a group whose length range overlaps may still hold no match.
    return !e.is_float && (e.min_int() > wanted.longest || e.max_int() < wanted.shortest);
  };
  auto visit = [&](const ColumnGroup& g) {
    if (out.size() >= cap) return false;
    if (const auto* s = g.values->get_if<ColumnData::String>()) {
      for (uint64_t r = 0; r < g.rows && out.size() < cap; ++r)
        if (g.live(r) && wanted.contains(row_bytes(*s, r))) out.push_back(g.first_position + r);
    } else if (const auto* d = g.values->get_if<ColumnData::StringDict>()) {
      // Marking codes up front replaces hashing a string for every row by one table lookup.
      std::vector<uint8_t> marked(d->entry_count() + 2, 0);  // by code; code 0 is NULL
      // Starting at 1 leaves code 0 unmarked, so NULL rows never match, even when the empty string
      // is wanted.
      for (uint32_t code = 1; code < marked.size(); ++code) {
        const auto entry = d->entry(code);
        marked[code] = entry && wanted.contains(*entry);
      }
      for (uint64_t r = 0; r < g.rows && out.size() < cap; ++r) {
        const uint32_t c = d->indices[r];
        // The bound check must come before the lookup, as a stored code may lie beyond the table.
        if (c < marked.size() && marked[c] && g.live(r)) out.push_back(g.first_position + r);
      }
    }
    return out.size() < cap;
  };
  std::function<bool(const ColumnGroup&)> walk = visit;
  if (cap == 0) walk = [](const ColumnGroup&) { return false; };  // still opens the file
  // `position` was found in this footer's schema, so the same footer has to be passed along with
  // it.
  auto walked = walk_column_groups(t, **footer, *position, not_open, prune, walk);
  if (!walked.ok()) return std::move(walked).error();
  return out;
}

}  // namespace

FastPath<std::vector<uint64_t>> mmap_string_eq_scan(OnDemandStorage& t, std::string_view column,
                                                    std::string_view value, std::optional<uint64_t> limit) {
  const std::string_view one[] = {value};
  return scan_strings(t, column, Wanted(one), limit, "File not open for string scan", true);
}

FastPath<std::vector<uint64_t>> mmap_string_in_scan(OnDemandStorage& t, std::string_view column,
                                                    std::span<const std::string> values,
                                                    std::optional<uint64_t> limit) {
  if (values.empty()) return std::vector<uint64_t>();
  // A one-value list takes the equality path, including its invalid-input error for a column that
  // is not a string.
  if (values.size() == 1) return mmap_string_eq_scan(t, column, values[0], limit);
  const std::vector<std::string_view> list(values.begin(), values.end());
  return scan_strings(t, column, Wanted(list), limit, "File not open for string IN scan", false);
}

FastPath<uint64_t> mmap_string_in_count(OnDemandStorage& t, std::string_view column,
                                        std::span<const std::string> values) {
  if (values.empty()) return uint64_t{0};
  // No limit is passed, since a cut list would give too low a count. Repeated values do not raise
  // it, because each row is tested once against a set.
  auto rows = mmap_string_in_scan(t, column, values, std::nullopt);
  if (!rows.ok()) return rows.applicable() ? FastPath<uint64_t>(std::move(rows).error()) : not_applicable;
  return static_cast<uint64_t>(rows.value().size());
}

}  // namespace zarn::storage

#include "storage/file/mmap_scan/string_scans.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/text_filters/plain_text_equal.h"
#include "storage/file/mmap_scan/text_filters/text_chunk_scan.h"

namespace zarn::storage {

namespace {

// The distinct values sought, with the range of their byte lengths for
// zone-map pruning and a quick length test before any byte is compared.
struct Wanted {
  std::vector<std::string> list;
  std::unordered_set<std::string_view> values;
  uint64_t shortest = std::numeric_limits<uint64_t>::max();
  uint64_t longest = 0;

  uint64_t head = 0;  // the first 8 bytes of the one value, when it has 8

  explicit Wanted(std::span<const std::string_view> given) : list(given.begin(), given.end()) {
    for (const std::string& v : list) {
      values.insert(v);
      shortest = std::min<uint64_t>(shortest, v.size());
      longest = std::max<uint64_t>(longest, v.size());
    }
    if (shortest >= 8) std::memcpy(&head, list.front().data(), 8);
  }
  bool contains(std::string_view v) const {
    if (v.size() < shortest || v.size() > longest) return false;
    if (values.size() != 1) return values.count(v) > 0;
    // Dictionary entries of one length (codes, tags) mostly differ in their
    // first 8 bytes: one word compared instead of a call per entry.
    if (v.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, v.data(), 8);
      if (word != head) return false;
    }
    return v == list.front();
  }
};

bool is_string_code(StorageTypeCode code) { return code == type_code::kString || code == type_code::kStringDict; }

// Walks the string column for rows equal to one of the wanted values.
FastPath<std::vector<uint64_t>> scan_strings(OnDemandStorage& t, std::string_view column,
                                             std::span<const std::string_view> values,
                                             std::optional<uint64_t> limit, std::string_view not_open,
                                             bool fail_on_other_kind) {
  auto footer = load_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  if (!*footer) return not_applicable;
  const auto position = (*footer)->schema.column_index(column);
  if (!position) return not_applicable;
  const StorageTypeCode code = (*footer)->schema.columns[*position].second;
  if (!is_string_code(code)) {
    if (fail_on_other_kind) return invalid_input("column '{}' is not a string column", column);
    return not_applicable;
  }
  auto rows = filter_column_groups(t, **footer, *position, not_open, *string_group_filter(code, values), limit);
  if (!rows.ok()) return std::move(rows).error();
  return std::move(rows).value();
}

}  // namespace

std::optional<GroupFilter> string_group_filter(StorageTypeCode code, std::span<const std::string_view> values) {
  if (!is_string_code(code)) return std::nullopt;
  const auto wanted = std::make_shared<const Wanted>(values);
  // String zone maps hold the shortest and longest byte length of a group.
  return GroupFilter{[wanted](const ZoneMapEntry& e) {
                       return !e.is_float && (e.min_int() > static_cast<int64_t>(wanted->longest) ||
                                              e.max_int() < static_cast<int64_t>(wanted->shortest));
                     },
                     [wanted](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
                       // One text in a plain chunk: its bytes are searched
                       // for rather than every row compared.
                       if (wanted->values.size() == 1 && g.code == type_code::kString &&
                           scan_plain_equal(wanted->list.front(), g, cap, out))
                         return ok_status();
                       return scan_text_group([&](std::string_view v) { return wanted->contains(v); }, g, cap, out);
                     }};
}

FastPath<std::vector<uint64_t>> mmap_string_eq_scan(OnDemandStorage& t, std::string_view column,
                                                    std::string_view value, std::optional<uint64_t> limit) {
  const std::string_view one[] = {value};
  return scan_strings(t, column, one, limit, "File not open for string scan", true);
}

FastPath<std::vector<uint64_t>> mmap_string_in_scan(OnDemandStorage& t, std::string_view column,
                                                    std::span<const std::string> values,
                                                    std::optional<uint64_t> limit) {
  if (values.empty()) return std::vector<uint64_t>();
  if (values.size() == 1) return mmap_string_eq_scan(t, column, values[0], limit);
  const std::vector<std::string_view> list(values.begin(), values.end());
  return scan_strings(t, column, list, limit, "File not open for string IN scan", false);
}

FastPath<uint64_t> mmap_string_in_count(OnDemandStorage& t, std::string_view column,
                                        std::span<const std::string> values) {
  if (values.empty()) return uint64_t{0};
  auto rows = mmap_string_in_scan(t, column, values, std::nullopt);
  if (!rows.ok()) return rows.applicable() ? FastPath<uint64_t>(std::move(rows).error()) : not_applicable;
  return static_cast<uint64_t>(rows.value().size());
}

}  // namespace zarn::storage

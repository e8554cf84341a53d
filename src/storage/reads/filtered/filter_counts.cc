#include "storage/reads/filtered/filter_counts.h"

#include <limits>
#include <utility>
#include <vector>

#include "storage/file/format/column_types.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/mmap_scan/text_filters/like_scans.h"
#include "storage/reads/projected_reads.h"

namespace zarn::storage {

namespace {

constexpr int64_t kExactInDouble = int64_t(1) << 53;
constexpr double kInf = std::numeric_limits<double>::infinity();

bool signed_integer_code(StorageTypeCode code) { return code >= type_code::kInt8 && code < type_code::kUInt64; }

}  // namespace

FastPath<uint64_t> count_like_rows(TableStorage& table, std::string_view column,
                                   std::shared_ptr<const data::LikePattern> pattern, bool negated) {
  if (!table_rows_in_file(table)) return not_applicable;
  return mmap_like_count(table.file_object(), column, std::move(pattern), negated);
}

FastPath<uint64_t> count_integers_outside(TableStorage& table, std::string_view column, std::optional<int64_t> lo,
                                          std::optional<int64_t> hi) {
  auto exact = [](std::optional<int64_t> b) { return !b || (*b >= -kExactInDouble && *b <= kExactInDouble); };
  if ((lo && hi && *lo > *hi) || !exact(lo) || !exact(hi) || !table_rows_in_file(table)) return not_applicable;
  OnDemandStorage& t = table.file_object();
  auto footer = load_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  if (!*footer) return not_applicable;
  const auto position = (*footer)->schema.column_index(column);
  if (!position || !signed_integer_code((*footer)->schema.columns[*position].second)) return not_applicable;
  const StorageTypeCode code = (*footer)->schema.columns[*position].second;
  // Each side is an exact integer range: bounds within 2^53, one step
  // beyond included, stay integers as doubles.
  std::vector<std::pair<double, double>> sides;
  if (lo) sides.emplace_back(-kInf, double(*lo - 1));
  if (hi) sides.emplace_back(double(*hi + 1), kInf);
  uint64_t total = 0;
  for (auto [low, high] : sides) {
    auto count = count_column_groups(t, **footer, *position, "File not open for range count",
                                     *range_group_filter(code, low, high));
    if (!count.ok()) return std::move(count).error();
    total += count.value();
  }
  return total;
}

}  // namespace zarn::storage

#include "storage/reads/filtered/filter_counts.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "common/tasks/parallel.h"
#include "storage/file/format/column_types.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/mmap_scan/text_filters/like_scans.h"
#include "storage/reads/projected_reads.h"

namespace zarn::storage {

namespace {

constexpr int64_t kExactInDouble = int64_t(1) << 53;
constexpr double kInf = std::numeric_limits<double>::infinity();

bool signed_integer_code(StorageTypeCode code) { return code >= type_code::kInt8 && code < type_code::kUInt64; }

// A signed integer column of the table file: its footer, place in the
// schema and storage type. Not applicable without a footer or for a column
// the file lacks or holds otherwise.
FastPath<FileColumn> signed_integer_column(OnDemandStorage& t, std::string_view column) {
  return file_column(t, column, signed_integer_code);
}

// Rows of a signed integer column outside [lo, hi]: the rows of the range
// below it and of the range above it, two disjoint ascending runs merged.
std::optional<GroupFilter> outside_group_filter(StorageTypeCode code, int64_t lo, int64_t hi) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  // A bound at the end of the range leaves nothing on its side (low > high).
  auto below = lo == kMin ? integer_range_group_filter(code, 1, 0) : integer_range_group_filter(code, kMin, lo - 1);
  auto above = hi == kMax ? integer_range_group_filter(code, 1, 0) : integer_range_group_filter(code, hi + 1, kMax);
  if (!below || !above) return std::nullopt;
  ZonePrune prune;
  if (below->prune && above->prune)
    prune = [below = below->prune, above = above->prune](const ZoneMapEntry& e) { return below(e) && above(e); };
  return GroupFilter{std::move(prune),
                     [below = below->scan, above = above->scan](const ColumnGroup& g, uint64_t cap,
                                                                std::vector<uint64_t>& out) -> Status {
                       std::vector<uint64_t> low, high;
                       ZARN_TRY(below(g, cap, low));
                       ZARN_TRY(above(g, cap, high));
                       const size_t at = out.size();
                       out.resize(at + low.size() + high.size());
                       std::merge(low.begin(), low.end(), high.begin(), high.end(), out.begin() + at);
                       return ok_status();
                     }};
}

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
  FastPath<FileColumn> found = signed_integer_column(t, column);
  if (!found.ok()) return std::move(found).without_value<uint64_t>();
  const auto& [footer, position, code] = found.value();
  // Each side is an exact integer range: bounds within 2^53, one step
  // beyond included, stay integers as doubles.
  std::vector<std::pair<double, double>> sides;
  if (lo) sides.emplace_back(-kInf, double(*lo - 1));
  if (hi) sides.emplace_back(double(*hi + 1), kInf);
  uint64_t total = 0;
  for (auto [low, high] : sides) {
    auto count = count_column_groups(t, *footer, position, "File not open for range count",
                                     *range_group_filter(code, low, high));
    if (!count.ok()) return std::move(count).error();
    total += count.value();
  }
  return total;
}

FastPath<uint64_t> count_integers_in(TableStorage& table, std::string_view column, std::span<const int64_t> values) {
  if (!table_rows_in_file(table)) return not_applicable;
  OnDemandStorage& t = table.file_object();
  FastPath<FileColumn> found = signed_integer_column(t, column);
  if (!found.ok()) return std::move(found).without_value<uint64_t>();
  const auto& [footer, position, code] = found.value();
  auto filter = in_group_filter(code, values);
  if (!filter) return not_applicable;
  auto count = count_column_groups(t, *footer, position, "File not open for IN count", *filter);
  if (!count.ok()) return std::move(count).error();
  return count.value();
}

FastPath<uint64_t> count_outside_and_like(TableStorage& table, std::string_view integer_column, int64_t lo, int64_t hi,
                                          std::string_view text_column,
                                          std::shared_ptr<const data::LikePattern> pattern, bool negated) {
  if (lo > hi || !table_rows_in_file(table)) return not_applicable;
  OnDemandStorage& t = table.file_object();
  FastPath<FileColumn> found = signed_integer_column(t, integer_column);
  if (!found.ok()) return std::move(found).without_value<uint64_t>();
  const auto& [footer, position, code] = found.value();
  const auto text_position = footer->schema.column_index(text_column);
  if (!text_position) return not_applicable;
  const auto outside = outside_group_filter(code, lo, hi);
  const auto like = like_group_filter(footer->schema.columns[*text_position].second, std::move(pattern), negated);
  if (!outside || !like) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for range count"));
  const std::vector<RowGroupTask> tasks = row_group_tasks(*footer);
  std::vector<uint64_t> counts(tasks.size(), 0);
  std::vector<Status> results(tasks.size());
  // Group by group in parallel: the rows of one group both scans keep, from
  // two short ascending runs; the text is read only where numbers qualify.
  parallel::for_each(tasks.size(), [&](size_t i) {
    const std::span<const RowGroupTask> one(&tasks[i], 1);
    auto numbers = filter_mapped_groups(mapped.bytes(), *footer, position, one, *outside, std::nullopt, false);
    if (!numbers.ok()) {
      results[i] = std::move(numbers).error();
      return;
    }
    if (numbers.value().empty()) return;
    auto texts = filter_mapped_groups(mapped.bytes(), *footer, *text_position, one, *like, std::nullopt, false);
    if (!texts.ok()) {
      results[i] = std::move(texts).error();
      return;
    }
    const std::vector<uint64_t>& a = texts.value();
    const std::vector<uint64_t>& b = numbers.value();
    uint64_t both = 0;
    for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
      if (a[x] < b[y]) ++x;
      else if (b[y] < a[x]) ++y;
      else ++both, ++x, ++y;
    }
    counts[i] = both;
  });
  uint64_t total = 0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!results[i].ok()) return std::move(results[i]).error();
    total += counts[i];
  }
  return total;
}

}  // namespace zarn::storage

#include "storage/reads/filtered/filter_counts.h"

#include <algorithm>
#include <cmath>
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
#include "storage/file/mmap_scan/text_filters/sorted_text.h"
#include "storage/reads/projected_reads.h"
#include "storage/table/result_caches.h"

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

bool float_code(StorageTypeCode code) { return code == type_code::kFloat32 || code == type_code::kFloat64; }

// The rows of each task's group that `keep` names among `numbers`' rows,
// counted group by group in parallel; the first error in task order wins.
template <class Count>
FastPath<uint64_t> count_groups(std::span<const RowGroupTask> tasks, const Count& count) {
  std::vector<uint64_t> counts(tasks.size(), 0);
  std::vector<Status> results(tasks.size());
  parallel::for_each(tasks.size(), [&](size_t i) {
    auto n = count(i);
    if (n.ok()) counts[i] = *n;
    else results[i] = std::move(n).error();
  });
  uint64_t total = 0;
  for (size_t i = 0; i < tasks.size(); ++i) {
    if (!results[i].ok()) return std::move(results[i]).error();
    total += counts[i];
  }
  return total;
}

// Rows that the numeric filter and the text filter both keep: the rows of
// one group both scans keep, from two short ascending runs; the text is
// read only where numbers qualify.
FastPath<uint64_t> count_both(OnDemandStorage& t, const FileFooter& footer, size_t numeric, const GroupFilter& numbers,
                              size_t text, const GroupFilter& texts) {
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for range count"));
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  return count_groups(tasks, [&](size_t i) -> Result<uint64_t> {
    const std::span<const RowGroupTask> one(&tasks[i], 1);
    ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> b,
                          filter_mapped_groups(mapped.bytes(), footer, numeric, one, numbers, std::nullopt, false));
    if (b.empty()) return uint64_t{0};
    ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> a,
                          filter_mapped_groups(mapped.bytes(), footer, text, one, texts, std::nullopt, false));
    uint64_t both = 0;
    for (size_t x = 0, y = 0; x < a.size() && y < b.size();) {
      if (a[x] < b[y]) ++x;
      else if (b[y] < a[x]) ++y;
      else ++both, ++x, ++y;
    }
    return both;
  });
}

// Whether the plain text column lies in ascending order through the file
// (see mapped_text_sorted), remembered until the table changes.
Result<bool> text_column_sorted(TableStorage& table, const FileFooter& footer, size_t text) {
  const std::string& name = footer.schema.columns[text].first;
  auto answers = derived_parts(table.path())->get<ColumnAnswers>();
  if (auto known = answers->lookup(ColumnAnswer::SortedText, name)) return *known;
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(table.file_object(), "File not open for range count"));
  ZARN_ASSIGN_OR_RETURN(bool sorted, mapped_text_sorted(mapped.bytes(), footer, text, row_group_tasks(footer)));
  answers->store(ColumnAnswer::SortedText, name, sorted);
  return sorted;
}

// NOT LIKE 'prefix%' over a text column stored in ascending order, with no
// NULL number: the live rows whose number is outside, less those among the
// rows that start with the prefix, which binary searches of the groups'
// plain chunks find without testing every text (deleted rows keep their
// texts in place, and the numeric walk leaves them out). Not applicable
// where that does not hold.
FastPath<uint64_t> sorted_prefix_not_count(TableStorage& table, const FileFooter& footer, size_t numeric,
                                           const GroupFilter& outside, size_t text, std::string_view prefix) {
  if (footer.schema.columns[text].second != type_code::kString) return not_applicable;
  if (table.column_has_nulls_cached(footer.schema.columns[numeric].first)) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(bool sorted, text_column_sorted(table, footer, text));
  if (!sorted) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped,
                        MappedTable::lock_or_fail(table.file_object(), "File not open for range count"));
  const std::vector<RowGroupTask> tasks = row_group_tasks(footer);
  ZARN_ASSIGN_OR_RETURN(auto ranges, sorted_prefix_rows(mapped.bytes(), footer, text, tasks, prefix));
  if (!ranges) return not_applicable;
  return count_groups(tasks, [&](size_t i) -> Result<uint64_t> {
    const std::span<const RowGroupTask> one(&tasks[i], 1);
    ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> rows,
                          filter_mapped_groups(mapped.bytes(), footer, numeric, one, outside, std::nullopt, false));
    const auto [begin, end] = (*ranges)[i];
    const auto matching = std::count_if(rows.begin(), rows.end(), [&](uint64_t p) { return p >= begin && p < end; });
    return rows.size() - static_cast<uint64_t>(matching);
  });
}

// The rows outside the numeric filter's range whose text the pattern keeps.
FastPath<uint64_t> count_outside_with_like(TableStorage& table, const FileColumn& numeric,
                                           std::optional<GroupFilter> outside, std::string_view text_column,
                                           std::shared_ptr<const data::LikePattern> pattern, bool negated) {
  const auto& [footer, position, code] = numeric;
  const auto text = footer->schema.column_index(text_column);
  if (!text || !outside) return not_applicable;
  if (negated) {
    if (const auto prefix = pattern->prefix_text()) {
      auto sorted = sorted_prefix_not_count(table, *footer, position, *outside, *text, *prefix);
      if (sorted.applicable()) return sorted;
    }
  }
  const auto like = like_group_filter(footer->schema.columns[*text].second, std::move(pattern), negated);
  if (!like) return not_applicable;
  return count_both(table.file_object(), *footer, position, *outside, *text, *like);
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
  FastPath<FileColumn> found = signed_integer_column(table.file_object(), integer_column);
  if (!found.ok()) return std::move(found).without_value<uint64_t>();
  return count_outside_with_like(table, found.value(), integer_outside_group_filter(found.value().code, lo, hi),
                                 text_column, std::move(pattern), negated);
}

FastPath<uint64_t> count_float_outside_and_like(TableStorage& table, std::string_view float_column, double lo,
                                                double hi, std::string_view text_column,
                                                std::shared_ptr<const data::LikePattern> pattern, bool negated) {
  if (std::isnan(lo) || std::isnan(hi) || lo > hi || !table_rows_in_file(table)) return not_applicable;
  FastPath<FileColumn> found = file_column(table.file_object(), float_column, float_code);
  if (!found.ok()) return std::move(found).without_value<uint64_t>();
  return count_outside_with_like(table, found.value(), float_outside_group_filter(found.value().code, lo, hi),
                                 text_column, std::move(pattern), negated);
}

}  // namespace zarn::storage

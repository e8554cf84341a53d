/*
 * Answers LIKE and NOT LIKE over one column in two steps, resolving the column first and walking
 * its row groups second. Both entry points go through like_column, which loads the footer, finds
 * the column and builds its group filter. The scan then hands that filter to a walk that collects
 * positions, the count to one that returns a number. A footer that fails to load is an error,
 * while a missing footer or unsuitable column is reported as not applicable.
 */
#include "storage/file/mmap_scan/text_filters/like_scans.h"

#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/text_filters/text_chunk_scan.h"

namespace zarn::storage {

namespace {

constexpr std::string_view kNotOpen = "File not open for LIKE scan";

bool holds_texts(StorageTypeCode code) { return code == type_code::kString || code == type_code::kStringDict; }

// The column's position and filter, or not applicable.
struct LikeColumn {
  // Kept with the result because the walk still reads the footer after like_column has returned.
  SharedFooter footer;
  size_t position = 0;
  GroupFilter filter;
};

FastPath<LikeColumn> like_column(OnDemandStorage& t, std::string_view column,
                                 std::shared_ptr<const data::LikePattern> pattern, bool negated) {
  auto footer = load_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  if (!*footer) return not_applicable;
  const auto position = (*footer)->schema.column_index(column);
  if (!position) return not_applicable;
  auto filter = like_group_filter((*footer)->schema.columns[*position].second, std::move(pattern), negated);
  if (!filter) return not_applicable;
  return LikeColumn{std::move(footer).value(), *position, std::move(*filter)};
}

}  // namespace

std::optional<GroupFilter> like_group_filter(StorageTypeCode code, std::shared_ptr<const data::LikePattern> pattern,
                                             bool negated) {
  // A null pattern gives no filter, so the lambda below can dereference it unchecked.
  if (!holds_texts(code) || !pattern) return std::nullopt;
  return GroupFilter{nullptr, [pattern, negated](const ColumnGroup& g, uint64_t cap, std::vector<uint64_t>& out) {
                       // With `negated` true, NOT LIKE 'a%' drops "abc" (true != true is false)
                       // and keeps "xyz" (false != true).
                       return scan_text_group([&](std::string_view v) { return pattern->matches(v) != negated; }, g,
                                              cap, out);
                     }};
}

FastPath<std::vector<uint64_t>> mmap_like_scan(OnDemandStorage& t, std::string_view column,
                                               std::shared_ptr<const data::LikePattern> pattern, bool negated,
                                               std::optional<uint64_t> limit) {
  FastPath<LikeColumn> found = like_column(t, column, std::move(pattern), negated);
  // Passes on the error or not-applicable state under this function's own value type.
  if (!found.ok()) return std::move(found).without_value<std::vector<uint64_t>>();
  auto rows = filter_column_groups(t, *found.value().footer, found.value().position, kNotOpen, found.value().filter,
                                   limit);
  if (!rows.ok()) return std::move(rows).error();
  return std::move(rows).value();
}

FastPath<uint64_t> mmap_like_count(OnDemandStorage& t, std::string_view column,
                                   std::shared_ptr<const data::LikePattern> pattern, bool negated) {
  FastPath<LikeColumn> found = like_column(t, column, std::move(pattern), negated);
  if (!found.ok()) return std::move(found).without_value<uint64_t>();
  auto count = count_column_groups(t, *found.value().footer, found.value().position, kNotOpen, found.value().filter);
  if (!count.ok()) return std::move(count).error();
  return count.value();
}

}  // namespace zarn::storage

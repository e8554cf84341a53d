#include "storage/file/mmap_scan/text_filters/sorted_text.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "storage/file/mmap_scan/text_filters/text_chunk_scan.h"

namespace zarn::storage {

namespace {

// Runs `visit(task index, group)` for every task's group, side by side; the
// groups the walk passes over (written before the column existed) are left
// unvisited.
template <class Visit>
Status visit_groups(Bytes map, const FileFooter& footer, size_t column, std::span<const RowGroupTask> tasks,
                    const Visit& visit) {
  std::unordered_map<uint64_t, size_t> index_of;
  for (size_t i = 0; i < tasks.size(); ++i) index_of.emplace(tasks[i].first_position, i);
  const GroupFilter walk{nullptr, [&](const ColumnGroup& g, uint64_t, std::vector<uint64_t>&) {
                           visit(index_of.at(g.first_position), g);
                           return ok_status();
                         }};
  auto walked = filter_mapped_groups(map, footer, column, tasks, walk, std::nullopt, true);
  if (!walked.ok()) return std::move(walked).error();
  return ok_status();
}

// The first text of the group not below `key`, by binary search.
uint64_t lower_bound_in(const PlainTexts& texts, uint64_t rows, std::string_view key) {
  uint64_t low = 0, high = rows;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (texts.text(middle) < key) low = middle + 1;
    else high = middle;
  }
  return low;
}

// The least text above every text that starts with `prefix`: the prefix cut
// after its last byte below 0xFF, that byte raised by one; none when every
// byte is 0xFF (no text is above them all).
std::optional<std::string> prefix_successor(std::string_view prefix) {
  std::string next(prefix);
  while (!next.empty() && static_cast<uint8_t>(next.back()) == 0xFF) next.pop_back();
  if (next.empty()) return std::nullopt;
  next.back() = static_cast<char>(static_cast<uint8_t>(next.back()) + 1);
  return next;
}

}  // namespace

Result<bool> mapped_text_sorted(Bytes map, const FileFooter& footer, size_t column,
                                std::span<const RowGroupTask> tasks) {
  struct Ends {
    bool seen = false;
    bool sorted = false;
    std::string first, last;
  };
  std::vector<Ends> ends(tasks.size());
  ZARN_TRY(visit_groups(map, footer, column, tasks, [&](size_t i, const ColumnGroup& g) {
    Ends& e = ends[i];
    e.seen = true;
    const std::optional<PlainTexts> texts = plain_texts(g);
    // Deleted rows keep their stored texts in place, so they count in the
    // order; a NULL would not be counted as a text outside the prefix.
    if (!texts || std::any_of(g.null_bitmap.begin(), g.null_bitmap.end(), [](uint8_t b) { return b != 0; })) return;
    for (uint64_t j = 1; j < g.rows; ++j)
      if (texts->text(j) < texts->text(j - 1)) return;
    if (g.rows > 0) e.first = texts->text(0), e.last = texts->text(g.rows - 1);
    e.sorted = true;
  }));
  const std::string* previous = nullptr;
  for (const Ends& e : ends) {
    if (!e.seen || !e.sorted) return false;
    if (previous && e.first < *previous) return false;
    previous = &e.last;
  }
  return true;
}

Result<std::optional<std::vector<std::pair<uint64_t, uint64_t>>>> sorted_prefix_rows(
    Bytes map, const FileFooter& footer, size_t column, std::span<const RowGroupTask> tasks, std::string_view prefix) {
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  const std::optional<std::string> successor = prefix_successor(prefix);
  Ranges ranges(tasks.size());
  std::vector<uint8_t> found(tasks.size(), 0);
  ZARN_TRY(visit_groups(map, footer, column, tasks, [&](size_t i, const ColumnGroup& g) {
    const std::optional<PlainTexts> texts = plain_texts(g);
    if (!texts) return;
    const uint64_t begin = lower_bound_in(*texts, g.rows, prefix);
    const uint64_t end = successor ? lower_bound_in(*texts, g.rows, *successor) : g.rows;
    ranges[i] = {g.first_position + begin, g.first_position + std::max(begin, end)};
    found[i] = 1;
  }));
  if (std::find(found.begin(), found.end(), 0) != found.end()) return std::optional<Ranges>();
  return std::optional<Ranges>(std::move(ranges));
}

}  // namespace zarn::storage

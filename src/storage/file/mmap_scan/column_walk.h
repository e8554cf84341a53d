// One column of the stored rows, walked row group by row group for the
// filter scans: groups that a zone map rules out are passed over unread,
// every other group's chunk is handed to the scan where it lies (in the map,
// or in the restored body of a compressed block), with what it needs to tell
// live, non-NULL rows apart. Without a limit the groups are scanned in
// parallel and their positions joined in directory order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/header.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/format/column_data.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

inline constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

// The column's rows of one row group.
struct ColumnGroup {
  uint64_t first_position = 0;  // sum of the row counts of the groups before it
  uint64_t rows = 0;            // the group's rows, deleted ones included
  StorageTypeCode code = 0;
  bool encoded = true;    // the chunk begins with its encoding byte
  Bytes chunk;            // from the chunk's first byte to the end of the body
  Bytes deletion_vector;  // empty when the group has no deleted rows
  Bytes null_bitmap;

  // Not deleted and not NULL.
  bool live(uint64_t row) const {
    return !((row / 8 < deletion_vector.size() && ((deletion_vector[row / 8] >> (row % 8)) & 1)) ||
             (row / 8 < null_bitmap.size() && ((null_bitmap[row / 8] >> (row % 8)) & 1)));
  }
  // No row is deleted or NULL: scans then leave the per-row test out.
  bool all_live() const;
  // The payload of a plain chunk (after its encoding byte, when it has one);
  // none for every other encoding.
  std::optional<Bytes> plain_payload() const;
  // The chunk decoded whole: the road of the forms not compared in place,
  // and the source of the errors of damaged chunks.
  Result<ColumnData> decode() const;
};

// Appends the positions of rows [begin, end) of the group that are live and
// whose `matches(row)` holds, while `out` holds fewer than `cap`. `all_live`
// says that no row is deleted or NULL.
template <class Matches>
void collect_rows(const ColumnGroup& g, uint64_t begin, uint64_t end, uint64_t cap, bool all_live,
                  std::vector<uint64_t>& out, const Matches& matches) {
  if (cap == kNoLimit && begin % 8 == 0) {
    // The tests of 64 rows are gathered into one word, and the deleted and
    // NULL rows taken out of it, before any row is appended: no branch on
    // values that match at random.
    for (uint64_t from = begin; from < end; from += 64) {
      const uint64_t count = std::min<uint64_t>(64, end - from);
      uint64_t hits = 0;
      for (uint64_t i = 0; i < count; ++i) hits |= static_cast<uint64_t>(matches(from + i) ? 1 : 0) << i;
      if (!all_live) hits &= ~(bitmap_word(g.deletion_vector, from) | bitmap_word(g.null_bitmap, from));
      for (; hits != 0; hits &= hits - 1) out.push_back(g.first_position + from + std::countr_zero(hits));
    }
    return;
  }
  for (uint64_t r = begin; r < end && out.size() < cap; ++r)
    if (g.live(r) && matches(r)) out.push_back(g.first_position + r);
}

// True when a group whose zone-map entry for the column is `entry` cannot
// hold a match.
using ZonePrune = std::function<bool(const ZoneMapEntry& entry)>;
// Appends the positions of the group's matching rows, ascending, stopping
// once `out` holds `cap` positions.
using GroupScan = std::function<Status(const ColumnGroup& group, uint64_t cap, std::vector<uint64_t>& out)>;

// A filter of one column as the walk applies it.
struct GroupFilter {
  ZonePrune prune;  // none: no group is passed over
  GroupScan scan;
};

// A row group the walk visits: its place in the directory and the position
// of its first row.
struct RowGroupTask {
  uint64_t group = 0;
  uint64_t first_position = 0;
};

// The groups that hold live rows, in directory order.
std::vector<RowGroupTask> row_group_tasks(const FileFooter& footer);

// Filters the column over the tasks' groups of a mapped file; the caller
// holds the map. Groups written before the column existed hold only NULLs
// and are passed over. With `parallel` and two or more tasks of 50,000 rows
// or more in all, one pool task per group, a limit's walk going a window of
// groups at a time and stopping after the window where it is met. Errors:
// "RG extends past EOF", "RG IDs truncated", "RG deletion vector
// truncated", decompression and decoder errors; of several, the first
// group's (in directory order, among the groups walked).
Result<std::vector<uint64_t>> filter_mapped_groups(Bytes map, const FileFooter& footer, size_t column,
                                                   std::span<const RowGroupTask> tasks, const GroupFilter& filter,
                                                   std::optional<uint64_t> limit, bool parallel);

// The column's null bitmap and chunk in a group's body (found through the
// chunk index where the block has one); none when the group was written
// before the column existed. Errors of the body's section reads.
Result<std::optional<ColumnSection>> find_column_section(const GroupBody& body, const FileFooter& footer,
                                                         uint64_t group, size_t column);

// Holds the table's file lock shared and its map lock exclusively and
// filters every group in parallel (serially with a limit). No open file is
// the not-connected error `not_open`; a limit of 0 still opens and maps the
// file.
Result<std::vector<uint64_t>> filter_column_groups(OnDemandStorage& t, const FileFooter& footer, size_t column,
                                                   std::string_view not_open, const GroupFilter& filter,
                                                   std::optional<uint64_t> limit);

// How many rows filter_column_groups finds without a limit, counted group
// by group in parallel without joining their positions. Same locks and
// errors.
Result<uint64_t> count_column_groups(OnDemandStorage& t, const FileFooter& footer, size_t column,
                                     std::string_view not_open, const GroupFilter& filter);

}  // namespace zarn::storage

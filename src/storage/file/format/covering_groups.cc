/*
 * Answers both questions with one pass over the directory, ignoring the id bounds of groups
 * without rows.
 */
#include "storage/file/format/covering_groups.h"

namespace zarn::storage {

std::vector<size_t> groups_covering_id(std::span<const RowGroupMeta> groups, uint64_t id) {
  std::vector<size_t> out;
  // The test precedes the decrement, so k runs from size() - 1 down to 0 and an empty directory is
  // skipped.
  for (size_t k = groups.size(); k-- > 0;) {
    const RowGroupMeta& g = groups[k];
    if (g.row_count != 0 && g.first_id <= id && id <= g.last_id) out.push_back(k);
  }
  return out;
}

bool id_ranges_ascending(std::span<const RowGroupMeta> groups) {
  const RowGroupMeta* previous = nullptr;
  for (const RowGroupMeta& g : groups) {
    if (g.row_count == 0) continue;
    if (g.first_id > g.last_id || (previous && g.first_id <= previous->last_id)) return false;
    previous = &g;
  }
  return true;
}

}  // namespace zarn::storage

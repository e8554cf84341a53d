#include "storage/file/mmap_scan/id_range_positions.h"

#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

FastPath<std::vector<uint64_t>> stored_positions_in_id_range(OnDemandStorage& t, uint64_t lo, uint64_t hi) {
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return not_applicable;
  std::vector<uint64_t> out;
  if (lo > hi) return out;
  std::optional<MappedTable> mapped;
  uint64_t start = 0;
  for (const RowGroupMeta& g : footer->row_groups) {
    const uint64_t first = start;
    start += g.row_count;
    if (g.row_count == 0 || g.last_id < lo || hi < g.first_id) continue;
    if (lo <= g.first_id && g.last_id <= hi) {
      for (uint64_t p = first; p < first + g.row_count; ++p) out.push_back(p);
      continue;
    }
    if (!mapped) {
      ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> locked, MappedTable::lock(t));
      if (!locked) return not_applicable;
      mapped.emplace(std::move(*locked));
    }
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(mapped->bytes(), g));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
    if (body.flags.implicit_ids) {
      // Row i holds first_id + i: the range's rows are one stretch.
      const uint64_t from = lo > g.first_id ? lo - g.first_id : 0;
      const uint64_t to = std::min<uint64_t>(hi - g.first_id, body.rows - 1);
      for (uint64_t i = from; i <= to && i < body.rows; ++i) out.push_back(first + i);
      continue;
    }
    const uint8_t* ids = body.bytes().data();  // 8 * rows bytes, checked when the body was opened
    // A group's ids ascend (the id reads search them so too): the range's
    // first row found by halving, then its rows walked while they hold.
    uint64_t from = 0, count = body.rows;
    while (count > 0) {
      const uint64_t half = count / 2;
      if (load_le<uint64_t>(ids + 8 * (from + half)) < lo) {
        from += half + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    for (uint64_t i = from; i < body.rows; ++i) {
      const uint64_t id = load_le<uint64_t>(ids + 8 * i);
      if (id > hi) break;
      if (lo <= id) out.push_back(first + i);
    }
  }
  return out;
}

}  // namespace zarn::storage

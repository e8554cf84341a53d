/*
 * Estimates the unwritten rows by comparing the number of ids in memory with the footer's row
 * counts, deleted rows included.
 */
#include "storage/file/mmap_scan/unwritten_count.h"

#include "storage/file/mmap_scan/mapped_view.h"

namespace zarn::storage {

uint64_t pending_row_count(OnDemandStorage& t) {
  if (t.footer_offset() == 0) return 0;
  const uint64_t n = t.read_ids()->size();
  bool any_row = false;
  for (const ColumnData& c : *t.read_columns()) any_row = any_row || c.len() > 0;
  if (n == 0 || !any_row) return 0;
  // Only an object holding every row also holds the stored ones.
  if (!t.fully_loaded()) return n;
  auto footer = load_footer_cached(t);
  if (!footer.ok() || !footer.value()) return n;
  uint64_t stored = 0;
  for (const RowGroupMeta& g : footer.value()->row_groups) stored += g.row_count;
  if (stored == 0) return n;
  // With 100 stored, 120 ids give 20; 80 ids give 80, as the unsigned difference would wrap.
  return n >= stored ? n - stored : n;
}

}  // namespace zarn::storage

/*
 * Looks for a NULL first in the in-memory null bitmaps and then, when rows remain only in the
 * file, in the row groups of the mapped file. The stored pass walks one group after another and
 * stops at the first that settles the answer. A missing footer or mapping yields false. Deletion
 * marks are not consulted, so a null bit on a deleted row counts too.
 */
#include "storage/file/read/column_nulls.h"

#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

namespace {

// The bound is the row count and not the bitmap's length: with 10 rows in 2 bytes, bits 10 to 15
// are padding and are not tested.
bool any_bit(Bytes bitmap, uint64_t rows) {
  for (uint64_t r = 0; r < rows; ++r)
    if (bit_at(bitmap, r)) return true;
  return false;
}

bool stored_rows_have_nulls(OnDemandStorage& t, size_t position) {
  auto footer = load_footer_cached(t);
  if (!footer.ok() || !*footer) return false;
  auto mapped = MappedTable::lock(t);
  if (!mapped.ok() || !*mapped) return false;
  const Bytes map = (*mapped)->bytes();
  for (const RowGroupMeta& g : (*footer)->row_groups) {
    if (g.row_count == 0) continue;
    auto block = row_group_block(map, g);
    if (!block.ok()) continue;
    auto body = open_group_body(*block, g);
    if (!body.ok()) continue;
    bool found = false;
    bool nulls = false;
    auto held = for_each_body_column(
        *body, (*footer)->schema, [&](size_t p) { return p == position; },
        [&](size_t, const ColumnSection& section) {
          found = true;
          nulls = any_bit(section.null_bitmap, g.row_count);
          return ok_status();
        });
    // The flags count only when the whole walk succeeded, since after a failed one an unset found
    // would not show that the column is absent.
    if (held.ok() && (nulls || !found)) return true;
  }
  return false;
}

}  // namespace

bool column_has_nulls(OnDemandStorage& t, std::string_view column) {
  std::optional<size_t> position = t.read_schema()->column_index(column);
  if (!position) return false;
  {
    auto view = t.read_rows(row_field::kColumns | row_field::kNullBitmaps);
    const auto& columns = view.columns();
    const auto& bitmaps = view.null_bitmaps();
    if (*position < columns.size() && *position < bitmaps.size() &&
        any_bit(bitmaps[*position], columns[*position].len()))
      return true;
  }
  if (t.fully_loaded(std::memory_order_acquire) || t.footer_offset() == 0) return false;
  return stored_rows_have_nulls(t, *position);
}

}  // namespace zarn::storage

/*
 * Deletes rows by id in a table file by setting bits in the deletion vectors of its uncompressed
 * row groups. delete_ids_in_file sorts the ids, finds each group's share by binary search and
 * collects changed copies of the vectors along with an edited copy of the footer. Nothing is
 * written until every group has been planned, so a layout it cannot handle is turned down with the
 * file unchanged. write_deletion_vectors then writes the plan and moves the table object to the
 * new header and footer.
 */
#include "storage/file/delete/deletion_vectors.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>

#include "storage/durability/change_counter.h"
#include "storage/file/delete/deletion_write.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/io/open_file.h"
#include "storage/file/format/row_group.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

namespace {

// Touches only the table file's bit and leaves the other pending syncs alone. An unsynced write
// sets the bit, so the need for a sync is remembered.
void set_synced(OnDemandStorage& t, bool synced) {
  if (synced) {
    t.needs_sync_fetch_and(static_cast<uint8_t>(~sync_bit::kTableFile));
  } else {
    t.needs_sync_fetch_or(sync_bit::kTableFile);
  }
}


}  // namespace

uint32_t deleted_rows_in_vector(std::span<const uint8_t> vector) {
  uint32_t n = 0;
  for (uint8_t b : vector) n += static_cast<uint32_t>(std::popcount(b));
  return n;
}

Status write_deletion_vectors(OnDemandStorage& t, std::span<const DeletionVectorWrite> vectors, FileFooter footer) {
  // The map and caches show the file as it was, so they go before it changes.
  invalidate_mmap(*t.edit_mmap());
  t.invalidate_read_caches();
  note_table_write(t.path());
  const bool sync = t.durability() != Durability::Fast;
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(t.path(), O_RDWR));
  const FileHeader base = t.header_snapshot();
  ZARN_ASSIGN_OR_RETURN(FileHeader written, write_deletion_state(file.fd(), t.path(), vectors, footer, base, sync));
  // Set only after the write succeeded; on an error above, the object keeps its previous header
  // and footer. The footer is moved last because the write still needs it.
  t.set_header(written);
  t.set_footer_offset(written.footer_offset);
  t.set_footer(std::make_shared<const FileFooter>(std::move(footer)));
  set_synced(t, sync);
  return ok_status();
}


FastPath<uint64_t> delete_ids_in_file(OnDemandStorage& t, std::span<const uint64_t> ids,
                                      std::vector<uint64_t>* outside) {
  if (ids.empty()) return uint64_t{0};
  {
    auto h = t.read_header();
    if (h->version != kFormatVersion || h->footer_offset == 0) return not_applicable;
  }
  auto loaded = load_footer_cached(t);
  if (!loaded.ok()) return std::move(loaded).error();
  if (!loaded.value()) return not_applicable;
  FileFooter footer = *loaded.value();  // a copy: this delete changes it
  // Sorting makes each group's ids one contiguous range and puts duplicates side by side; both the
  // searches and the filter for outside depend on it.
  std::vector<uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  // Per sorted id: it names a row of some row group.
  std::vector<uint8_t> in_file(outside ? sorted.size() : 0, 0);
  auto found = [&](std::vector<uint64_t>::const_iterator it) {
    if (outside) in_file[static_cast<size_t>(it - sorted.cbegin())] = 1;
  };

  std::vector<DeletionVectorWrite> vectors;
  uint64_t newly = 0;
  FastPath<bool> planned = with_mapped_bytes(t, [&](std::span<const uint8_t> bytes) -> FastPath<bool> {
    for (size_t gi = 0; gi < footer.row_groups.size(); ++gi) {
      RowGroupMeta& g = footer.row_groups[gi];
      const uint64_t r = g.row_count;
      if (r == 0) continue;
      if (g.deleted_count == r) {
        // Every row of the group is deleted: its ids name deleted rows.
        if (outside) {
          const auto lo = std::lower_bound(sorted.cbegin(), sorted.cend(), g.first_id);
          for (auto it = lo; it != sorted.cend() && *it <= g.last_id; ++it) found(it);
        }
        continue;
      }
      uint64_t end = 0;
      if (!add_fits(g.offset, g.size, end) || end > bytes.size() || g.size < kRowGroupHeaderSize) return not_applicable;
      const std::span<const uint8_t> block = bytes.subspan(g.offset, g.size);
      // Tested before looking for ids, so one compressed group that still has live rows turns down
      // the whole call, even when none of the ids falls in it.
      if (block[28] != block_codec::kNone) return not_applicable;
      const bool implicit_ids = block[30] == 1;
      const uint64_t dv_at = kRowGroupHeaderSize + (implicit_ids ? 0 : 8 * r);
      const uint64_t dv_bytes = bitmap_bytes(r);
      if (dv_at + dv_bytes > block.size()) return not_applicable;

      const auto lo = std::lower_bound(sorted.cbegin(), sorted.cend(), g.first_id);
      const auto hi = std::upper_bound(lo, sorted.cend(), g.last_id);
      if (lo == hi) continue;
      std::vector<uint8_t> dv(block.begin() + static_cast<ptrdiff_t>(dv_at),
                              block.begin() + static_cast<ptrdiff_t>(dv_at + dv_bytes));
      const uint8_t* id_section = block.data() + kRowGroupHeaderSize;
      uint64_t counted = 0;
      for (auto it = lo; it != hi; ++it) {
        uint64_t pos = 0;
        if (implicit_ids) {
          // Cannot wrap, since lower_bound started at first_id. With first_id 100, id 107 is row
          // 7. The range test then drops ids beyond the group's rows.
          pos = *it - g.first_id;
          if (pos >= r) continue;
          found(it);
        } else {
          // The id section is ascending: binary search over its stored values.
          uint64_t a = 0, b = r;
          // Narrows to the first stored id not below the wanted one. For 10, 20, 40, id 20 ends at
          // a = 1 and matches; id 30 ends at a = 2, finds 40 and is skipped without being marked
          // found.
          while (a < b) {
            const uint64_t mid = a + (b - a) / 2;
            if (load_le<uint64_t>(id_section + 8 * mid) < *it) {
              a = mid + 1;
            } else {
              b = mid;
            }
          }
          if (a == r || load_le<uint64_t>(id_section + 8 * a) != *it) continue;
          pos = a;
        }
        if (!implicit_ids) found(it);
        const uint8_t mask = static_cast<uint8_t>(1u << (pos % 8));
        // The bit is set for a row deleted earlier or for a repeat of an id in this call. Neither
        // counts as new, but the id was already marked found and so stays out of outside.
        if (dv[pos / 8] & mask) continue;
        dv[pos / 8] |= mask;
        ++counted;
      }
      if (counted == 0) continue;
      newly += counted;
      // Recounts the whole vector, earlier deletions included. g refers to the local footer copy,
      // so giving up at a later group discards this change.
      g.deleted_count = deleted_rows_in_vector(dv);
      vectors.push_back(DeletionVectorWrite{static_cast<uint32_t>(gi), g.offset + dv_at, std::move(dv)});
    }
    return true;
  });
  if (!planned.ok()) return std::move(planned).without_value<uint64_t>();
  // Runs before the early return, so the caller gets these ids even when no row was newly deleted.
  // Unfound ids 5, 5, 9 are added as 5, 9.
  if (outside) {
    for (size_t i = 0; i < sorted.size(); ++i)
      if (!in_file[i] && (i == 0 || sorted[i] != sorted[i - 1])) outside->push_back(sorted[i]);
  }
  if (newly == 0) return uint64_t{0};
  auto written = write_deletion_vectors(t, vectors, std::move(footer));
  if (!written.ok()) return std::move(written).error();
  // The live count covers the file's rows: the object goes on describing
  // the table it just wrote.
  t.active_count_fetch_sub(std::min(newly, t.active_count()));
  return newly;
}

}  // namespace zarn::storage

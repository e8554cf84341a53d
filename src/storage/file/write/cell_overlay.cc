/*
 * Overlays the pending deletes and cell updates of a DeltaStore on the rows a table object holds
 * in memory, and keeps the store's own file in step. apply_delta_store marks deletes by id, then
 * writes values by row position and hands back those the columns could not take; that answer is
 * meant for keep_untaken_updates, which empties the store down to it. Deleting by id only records
 * the id in the store, after id_exists_fast has found the row, and save_delta_store is the
 * separate step that writes the file. The sync_bit::kCellUpdates flag carries an unsynced store
 * file over to the next flush.
 */
#include "storage/file/write/cell_overlay.h"

#include <cerrno>
#include <filesystem>
#include <unordered_map>

#include "storage/durability/change_counter.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/log/row_log.h"
#include "storage/file/format/utf8_text.h"

namespace zarn::storage {

namespace {

// Bits count from the least significant end of each byte: i = 10 is byte 1, mask 4. A bitmap too
// short for i grows with zero bytes, even when the bit is being cleared.
void set_bit(std::vector<uint8_t>& bitmap, uint64_t i, bool on) {
  if (bitmap.size() <= i / 8) bitmap.resize(i / 8 + 1, 0);
  const auto mask = static_cast<uint8_t>(1u << (i % 8));
  if (on) {
    bitmap[i / 8] |= mask;
  } else {
    bitmap[i / 8] &= static_cast<uint8_t>(~mask);
  }
}

// Rebuilds a String column with row r replaced; every other row is taken
// over as valid UTF-8.
void replace_string(ColumnData::String& column, uint64_t r, const std::string& text) {
  // A new text of another length shifts every later offset, so the column is built afresh; each
  // call costs a pass over the whole column.
  ColumnData::String out;
  const uint64_t rows = column.offsets.empty() ? 0 : column.offsets.size() - 1;
  out.offsets.reserve(rows + 1);
  out.offsets.push_back(0);
  for (uint64_t i = 0; i < rows; ++i) {
    if (i == r) {
      out.data.insert(out.data.end(), text.begin(), text.end());
    } else {
      // Clamping keeps bad offsets inside the data: with 10 bytes and offsets 8 and 14 the row is
      // bytes 8 to 10, and an end below its begin gives an empty row.
      uint64_t begin = std::min<uint64_t>(column.offsets[i], column.data.size());
      uint64_t end = std::min<uint64_t>(std::max(column.offsets[i + 1], begin), column.data.size());
      std::string row = utf8_lossy(
          std::string_view(reinterpret_cast<const char*>(column.data.data()) + begin, end - begin));
      out.data.insert(out.data.end(), row.begin(), row.end());
    }
    // Taken from the bytes written so far, since utf8_lossy may change a row's length and the old
    // offsets would then no longer fit.
    out.offsets.push_back(out.data.size());
  }
  column = std::move(out);
}

}  // namespace

// The value's kind must match the column's storage exactly, with no conversion: an Int64 value for
// a Float64 column answers false and leaves the column alone.
bool write_cell_value(ColumnData& column, uint64_t r, const data::Value& v) {
  switch (v.kind()) {
    case data::ValueKind::Null:
      return true;
    case data::ValueKind::Bool:
      if (auto* b = column.get_if<ColumnData::Bool>(); b && r / 8 < b->data.size()) {
        set_bit(b->data, r, v.as_bool());
        return true;
      }
      return false;
    case data::ValueKind::Int64:
      if (auto* c = column.get_if<ColumnData::Int64>(); c && r < c->values.size()) {
        c->values[r] = v.as_int64();
        return true;
      }
      return false;
    case data::ValueKind::Float64:
      if (auto* c = column.get_if<ColumnData::Float64>(); c && r < c->values.size()) {
        c->values[r] = v.as_float64();
        return true;
      }
      return false;
    case data::ValueKind::String:
      if (auto* c = column.get_if<ColumnData::String>()) {
        replace_string(*c, r, v.as_string());
        return true;
      }
      return false;
    default:
      return false;
  }
}

DeltaStore::Updates apply_delta_store(OnDemandStorage& t, uint64_t* newly_deleted) {
  if (newly_deleted) *newly_deleted = 0;
  DeltaStore::Updates updates;
  DeltaStore::Updates skipped;
  RowIdSet deletes;
  {
    // Both parts are copied out so that the store's guard ends with this block, before any guard
    // on the rows is taken.
    auto store = t.read_delta_store();
    if (store->empty()) return skipped;
    updates = store->updates();
    deletes = store->deleted();
  }
  if (!deletes.empty()) {
    auto ids = t.read_ids();
    auto held = t.write_rows(row_field::kDeleted);
    auto& deleted = held.deleted();
    uint64_t marked = 0;
    for (uint64_t i = 0; i < ids->size(); ++i) {
      if (!deletes.contains((*ids)[i])) continue;
      // Has to run before set_bit, which would hide the old state. A row past the bitmap's end
      // counts as not deleted yet; with three matching rows, one of them already marked, the count
      // is 2.
      marked += i / 8 >= deleted.size() || !((deleted[i / 8] >> (i % 8)) & 1);
      set_bit(deleted, i, true);
    }
    if (newly_deleted) *newly_deleted = marked;
  }
  if (updates.empty()) return skipped;
  auto view = t.read_rows(row_field::kSchema | row_field::kIds);
  const auto& schema = view.schema();
  const auto& ids = view.ids();
  auto held = t.write_rows(row_field::kColumns | row_field::kNullBitmaps);
  auto& columns = held.columns();
  auto& null_bitmaps = held.null_bitmaps();
  std::unordered_map<uint64_t, uint64_t> position;
  position.reserve(ids.size());
  // Should an id occur twice, the later position replaces the earlier one and receives the
  // updates.
  for (uint64_t i = 0; i < ids.size(); ++i) position[ids[i]] = i;
  for (const auto& [row_id, records] : updates) {
    auto row = position.find(row_id);
    // Updates of ids not held here are left out of the answer too, so a caller passing it to
    // keep_untaken_updates drops them.
    if (row == position.end()) continue;
    const uint64_t r = row->second;
    for (const auto& [name, record] : records) {
      std::optional<size_t> c = schema.column_index(name);
      if (!c) continue;
      const data::Value& v = record.value;
      if (*c >= columns.size() || !write_cell_value(columns[*c], r, v)) {
        // The null bit stays as it was for a refused value, so the cell keeps its old content
        // until the record is applied elsewhere.
        skipped[row_id].insert_or_assign(name, record);
        continue;
      }
      // A non-NULL value clears the bit, or a cell that was NULL would go on reading as NULL; a
      // NULL sets it over the old value, which stays in the column data.
      if (*c < null_bitmaps.size()) set_bit(null_bitmaps[*c], r, v.is_null());
    }
  }
  return skipped;
}

Result<bool> id_exists_fast(OnDemandStorage& t, uint64_t id) {
  if (id >= t.next_id()) return false;
  // Asked before the row groups, which may still hold a row whose delete is only pending.
  if (t.read_delta_store()->deleted().contains(id)) return false;
  FastPath<std::optional<StoredRow>> stored = find_row_by_id(t, id);
  if (stored.is_error()) return std::move(stored).error();
  if (stored.applicable()) {
    if (stored.value().has_value()) return true;
    // Absent from the row groups: rows held in memory or waiting in the
    // pending-row log may still have it.
    if (pending_row_count(t) == 0 && (t.is_memory() || delta_file_row_count(t.path()) == 0)) return false;
  }
  // Reached when the row groups could not answer, or when the id is missing from them while rows
  // wait in memory or in the log.
  return id_exists(t, id);
}

Result<bool> delete_in_delta_store(OnDemandStorage& t, uint64_t id) {
  ZARN_ASSIGN_OR_RETURN(bool exists, id_exists_fast(t, id));
  if (!exists) return false;
  t.edit_delta_store()->delete_rows({id});
  note_table_write(t.path());
  return true;
}

Status save_delta_store(OnDemandStorage& t) {
  if (t.is_memory()) return ok_status();
  const bool sync = t.durability() != Durability::Fast;
  bool was_dirty;
  {
    auto store = t.edit_delta_store();
    // Read before the save, so that the flag below follows the state the store had when this call
    // began.
    was_dirty = store->dirty();
    ZARN_TRY(store->save(sync));
  }
  // A clean store leaves the sync bit alone: a file written earlier without a sync may still be
  // waiting for its flush.
  if (!was_dirty) return ok_status();
  // The store syncs its file and directory itself unless durability is
  // "fast"; only an unsynced file is left for the next flush.
  if (sync) {
    t.needs_sync_fetch_and(static_cast<uint8_t>(~sync_bit::kCellUpdates));
  } else {
    t.needs_sync_fetch_or(sync_bit::kCellUpdates);
  }
  return ok_status();
}

Status clear_delta_store(OnDemandStorage& t) {
  // This guard lives until the return, so it spans the clearing, the save and the removal of the
  // file.
  auto store = t.edit_delta_store();
  store->clear();
  if (!t.is_memory()) {
    ZARN_TRY(store->save(t.durability() != Durability::Fast));
    const std::string file = DeltaStore::path_for(t.path());
    std::error_code ec;
    // A file that does not exist is no error for std::filesystem::remove, so clearing twice
    // succeeds.
    std::filesystem::remove(file, ec);
    if (ec) return os_error("remove " + file, ec.value());
  }
  t.needs_sync_fetch_and(static_cast<uint8_t>(~sync_bit::kCellUpdates));
  return ok_status();
}

Status keep_untaken_updates(OnDemandStorage& t, const DeltaStore::Updates& kept) {
  if (kept.empty()) return clear_delta_store(t);
  {
    // The guard ends with this block because save_delta_store takes its own on the same store.
    auto store = t.edit_delta_store();
    store->clear();
    for (const auto& [row_id, columns] : kept)
      for (const auto& [name, record] : columns) store->put(row_id, name, record.value);
  }
  return save_delta_store(t);
}

}  // namespace zarn::storage

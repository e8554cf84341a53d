#include "storage/api/commit.h"

#include <algorithm>
#include <mutex>

#include "storage/durability/change_counter.h"
#include "storage/durability/id_reservations.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/row_group_writer.h"
#include "storage/file/write/save_flush.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

namespace {

// The table's object as a commit needs it, under the commit's locks: the
// rows earlier writes left in memory on disk, so that memory holds only
// this commit's rows; an object that reads its rows from the file and its
// store (one holding every row in memory deletes and saves by other roads).
// `fresh` keeps an object opened here alive.
Result<TableStorage*> object_for_commit(const fs::path& path, TableStorage& owner, Durability durability,
                                        SharedTable& fresh) {
  // A save with nothing to write would still write the file's footer anew;
  // the file is still written anew when dead bytes outweigh live ones, as a
  // save would.
  OnDemandStorage& held = owner.file_object();
  if (owner.is_dirty() || pending_row_count(held) > 0 || held.read_delta_store()->dirty()) {
    ZARN_TRY(save_table(owner));
  } else if (!is_memory_table(owner)) {
    ZARN_TRY(compact_when_mostly_dead(owner));
  }
  if (is_memory_table(owner) || !owner.file_object().fully_loaded()) return &owner;
  retire_table_owner(path);
  ZARN_ASSIGN_OR_RETURN(fresh, open_table_for_write(path, durability));
  OnDemandStorage& t = fresh->file_object();
  if (t.fully_loaded() || pending_row_count(t) > 0)
    return invalid_data("Table file {} reopened for a commit still holds unwritten rows", path.string());
  return fresh.get();
}

}  // namespace

Result<CommitHolds> CommitHolds::take(std::span<const fs::path> paths) {
  CommitHolds out;
  out.paths_.assign(paths.begin(), paths.end());
  for (const auto& path : paths) {
    ZARN_ASSIGN_OR_RETURN(TableWriteHold hold, lock_table_for_write(path));
    out.holds_.push_back(std::move(hold));
  }
  return out;
}

void CommitHolds::count_as_one_commit() {
  for (const auto& path : paths_) steps_.emplace_back(path);
  for (const auto& path : paths_) scopes_.push_back(defer_epoch_bumps(path));
}

Result<uint64_t> reserve_transaction_ids(const fs::path& path, Durability durability, uint64_t count) {
  ZARN_ASSIGN_OR_RETURN(TableWriteHold hold, lock_table_for_write(path));
  // The owner is opened, and its counter moved, under the path's write lock
  // as every writer of this process does.
  std::unique_lock write_lock(table_write_lock(path));
  ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
  OnDemandStorage& t = table->file_object();
  const uint64_t base = reserve_row_ids(path, t.next_id(), count);
  t.set_next_id(std::max(t.next_id(), base + count));
  return base;
}

void forget_transaction_ids(const fs::path& path) { forget_row_id_reservations(path); }

uint64_t CommitDraft::take_ids(size_t count) { return table_.file_object().next_id_fetch_add(count); }

Result<DeltaStore> CommitDraft::write_hidden(std::span<const HiddenRun> runs, const std::vector<uint64_t>& inserted_ids,
                                             std::span<const CellUpdate> cells,
                                             const std::vector<uint64_t>& deleted_ids) {
  OnDemandStorage& t = table_.file_object();
  bump_table_epoch(path_);
  notify_rows_changing(path_);
  if (!inserted_ids.empty()) {
    t.edit_delta_store()->delete_rows(inserted_ids);
    ZARN_TRY(save_delta_store(t));
    uint64_t inserted = 0;
    for (const auto& run : runs) {
      ZARN_TRY(append_rows(table_, run.rows, run.first_id));
      inserted += run.rows.size();
    }
    if (!memory_) {
      ZARN_ASSIGN_OR_RETURN(bool logged, save_pending_rows_to_log(t, inserted));
      // Rows the row log refuses go into new row groups, never into a file
      // written anew (which would drop the hidden rows).
      if (!logged) ZARN_TRY(append_memory_rows_to_file(t));
      ZARN_TRY(table_.flush());
    }
  }
  DeltaStore store = *t.read_delta_store();
  store.restore_rows(inserted_ids);
  for (const auto& c : cells) store.put(c.row_id, c.column, c.value);
  store.delete_rows(deleted_ids);
  // Everything written so far is on disk: an object marked as holding
  // unsaved changes would be kept over other processes' later writes.
  table_.mark_clean();
  return store;
}

Status derive_vector_cells(const fs::path& path, std::vector<ValueRow>& rows) {
  return fill_derived_vectors(path, rows);
}

Status prepare_commit(const fs::path& path, Durability durability,
                      const std::function<Status(CommitDraft&)>& prepare) {
  // An in-memory table has no crash to survive: its rows stay where they
  // are, and publishing swaps the store in memory.
  const bool memory = is_memory_table_path(path);
  auto prepared = change_table<bool>(path, durability, [&](TableStorage& owner) -> Result<bool> {
    SharedTable fresh;
    ZARN_ASSIGN_OR_RETURN(TableStorage * held, object_for_commit(path, owner, durability, fresh));
    CommitDraft draft(path, *held, memory);
    ZARN_TRY(prepare(draft));
    return true;
  });
  if (!prepared.ok()) return std::move(prepared).error();
  return ok_status();
}

Status publish_commit(const fs::path& path, Durability durability, DeltaStore& store, MultiTableCommit* multi,
                      const CommittedRows& rows, const std::function<void(TableStorage&)>& indexes) {
  auto published = change_table<bool>(path, durability, [&](TableStorage& table) -> Result<bool> {
    OnDemandStorage& t = table.file_object();
    if (multi) {
      ZARN_TRY(multi->publish(path.string()));
      ZARN_ASSIGN_OR_RETURN(DeltaStore moved, DeltaStore::load(path.string()));
      t.set_delta_store(std::move(moved));
    } else {
      t.set_delta_store(std::move(store));
      ZARN_TRY(save_delta_store(t));
    }
    table.mark_clean();
    note_table_write(path);
    clear_storage_caches(table);
    indexes(table);
    if (!rows.inserted_ids.empty()) notify_rows_changed(path, RowChangeKind::Stored, rows.inserted_ids, rows.inserted);
    if (!rows.updated_ids.empty()) notify_rows_changed(path, RowChangeKind::Replaced, rows.updated_ids);
    if (!rows.deleted_ids.empty()) notify_rows_changed(path, RowChangeKind::Deleted, rows.deleted_ids);
    return true;
  });
  if (!published.ok()) return std::move(published).error();
  return ok_status();
}

}  // namespace zarn::storage

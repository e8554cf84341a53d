// Changes of a table's rows and columns other than appends: deletes by id,
// whole-row replaces, numeric cell updates, added, renamed and dropped
// columns and quantized vector columns, with the saves they need.
//
// Every change runs through `change_table`: under the table's exclusive file
// lock and the path's write lock, on the table's one object in this process
// (its owner, storage/engine/table_owner_registry.h), inside one deferral
// scope of the change counter that ends (moving the counter once) before the
// locks are released. The owner is retired before the locks go too (the next
// request opens the changed table anew) unless it holds unwritten changes;
// after a failed change it is dropped whatever it holds. Changes the owner
// makes and saves itself may keep it instead (change_table_keeping_owner).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/file/write/pending_patches.h"
#include "storage/file/log/row_log_append.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// The table's exclusive file lock for a write of this process. Writers of
// one table in this process first queue on a mutex of the path: the file
// lock is taken by polling, and threads polling it side by side could starve
// one another past its wait limit. Dropping it releases the file lock first.
// A thread that already holds the path through an earlier hold (a commit
// applying its writes through the statement executors) gets an empty hold:
// the outer one keeps the table locked.
struct TableWriteHold {
  std::unique_lock<std::mutex> queue;
  std::optional<TableFileLock> file;
  std::string held_key;  // this thread's record of the path, empty for an inner hold
  TableWriteHold() = default;
  TableWriteHold(TableWriteHold&&) noexcept;
  TableWriteHold& operator=(TableWriteHold&&) noexcept;
  ~TableWriteHold();
  void release();
};
Result<TableWriteHold> lock_table_for_write(const std::filesystem::path& path);

// Runs `change` on the table's owner as described above and
// answers its result.
template <class T, class Change>
Result<T> change_table(const std::filesystem::path& path, Durability durability, Change&& change) {
  ZARN_ASSIGN_OR_RETURN(TableWriteHold lock, lock_table_for_write(path));
  std::unique_lock write_lock(table_write_lock(path));
  EpochDeferralGuard scope = defer_epoch_bumps(path);
  (void)replay_pending_patches_held(path.string());
  Result<T> out = [&]() -> Result<T> {
    ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
    return change(*table);
  }();
  invalidate_engine_caches(path);
  // A change that failed part way leaves nothing of itself in the owner.
  if (!out.ok()) forget_table_owner(path);
  return out;
}

// As change_table, for changes that the owner writes and saves itself
// (pending cell updates): when `change` sets its `keep_owner` argument, the
// owner is not retired but restamped with the change's counter once the
// counter has moved, still under the locks, so that the next statement uses
// it instead of opening the table again. Left false, as change_table.
template <class T, class Change>
Result<T> change_table_keeping_owner(const std::filesystem::path& path, Durability durability, Change&& change) {
  ZARN_ASSIGN_OR_RETURN(TableWriteHold lock, lock_table_for_write(path));
  std::unique_lock write_lock(table_write_lock(path));
  std::optional<EpochDeferralGuard> scope(defer_epoch_bumps(path));
  (void)replay_pending_patches_held(path.string());
  bool keep_owner = false;
  Result<T> out = [&]() -> Result<T> {
    ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
    return change(*table, keep_owner);
  }();
  if (!out.ok() || !keep_owner) {
    invalidate_engine_caches(path);
    if (!out.ok()) forget_table_owner(path);
    return out;
  }
  invalidate_read_caches(path);
  scope.reset();
  restamp_table_owner(path);
  return out;
}

// A table of an in-memory database: it has no files.
bool is_memory_table(const TableStorage& table);

// Saves what the object holds. An in-memory table has nothing to write: its
// rows and pending cells stay in the object, and no file may appear under
// its in-memory path.
Status save_table(TableStorage& table);

// save_table for an object kept across other writers' changes: it is first
// brought in line with the table file (refresh_kept_table), so that it never
// writes over rows another process stored meanwhile. Called under the
// table's exclusive lock.
Status save_kept_table(TableStorage& table);

// Folds the pending-row log and the pending cell updates into the file, so
// that a change of rows or columns sees every row under its current name.
Status fold_pending(TableStorage& table);

// Moves the pending-row log's rows into row groups of the table file
// (fold_log_into_row_groups), leaving pending cell updates pending. Nothing
// happens without a log.
Status fold_row_log(TableStorage& table);

// Moves the pending deletes of rows stored in the file's row groups into
// the file's deletion vectors (in place, or with the groups holding them
// written again where blocks are compressed: write_pending_deletes_into_groups)
// and out of the store of pending cell updates (removed once it holds
// nothing). Deletes of rows elsewhere (the pending-row log) stay pending;
// nothing moves when the rows live in memory. Under the table's exclusive
// lock.
Status fold_pending_deletes(TableStorage& table);

// Writes the pending cell updates of rows stored in the file's row groups
// into the file (write_pending_cells_into_groups: the groups holding them
// written again past the end, one header write moving to them) and then
// drops them from the store (removed once it holds nothing). Cells the file
// cannot take so stay pending; nothing moves when the rows live in memory.
// A crash between the two steps leaves cells pending that the file already
// holds: read over it, they give the same rows. Under the table's exclusive
// lock.
Status fold_pending_cells(TableStorage& table);

// Deletes the ids that are live rows: rows held only in memory directly,
// rows of the file's row groups in its deletion vectors (as pending deletes
// when the file cannot take them in place), logged rows as pending deletes;
// saved once. Negative ids are passed over. Answers how many were deleted.
Result<uint64_t> delete_table_rows(TableStorage& table, std::span<const int64_t> ids);

// Replaces the row's values with `row` and saves; false when no such row.
// Invalid input "quantized vector column '{}' is system-maintained and
// cannot be written directly"; a new source vector also becomes the new
// value of its quantized columns. `owner_holds_change` as for
// update_numeric_cells: set when the replace became pending cell updates.
Result<bool> replace_table_row(TableStorage& table, uint64_t id, const ValueRow& row,
                               bool* owner_holds_change = nullptr);

// The column's type code when a numeric update may write it directly: a
// numeric column of a table without column constraints or defaults, on which
// no index of `table_name` is built. None otherwise.
std::optional<StorageTypeCode> numeric_update_column(TableStorage& table, const std::string& table_name,
                                                     const std::string& column);

// Records the values as pending cell updates of the ids that exist (stored,
// held in memory or logged), saved once. Each value goes through the column
// conversion rule first: one the column cannot hold exactly is invalid
// input and nothing is recorded. One answer per id: 1 updated, 0 no such
// row. `owner_holds_change`, when given, is set when the change went no further than the
// object's pending cells, saved by the object itself: the object then stays
// in line with the files and may be kept (change_table_keeping_owner).
Result<std::vector<int>> update_numeric_cells(TableStorage& table, std::span<const int64_t> ids,
                                              const std::string& column, StorageTypeCode code,
                                              std::span<const data::Value> values,
                                              bool* owner_holds_change = nullptr);

// Writes a changed schema: into the footer when the rows stay in the file,
// else with the rows held in memory.
Status save_changed_schema(TableStorage& table);

// Removes the column (and the indexes on it), then writes the file without
// it. Errors of drop_table_column.
Status drop_column_and_save(TableStorage& table, const std::string& column);

// Adds `target` derived from the float vector column `source` with the
// codec of `type` and computes it for every row. Not found "source vector
// column '{}' not found"; invalid input "column '{}' is not a
// rescore-capable vector source"; already exists "Column '{}' already
// exists".
Status add_quantized_column(TableStorage& table, const std::string& source, const std::string& target,
                            DataType type);

// Drops a quantized column; invalid input "column '{}' is not a registered
// quantized accelerator" for any other column.
Status drop_quantized_column(TableStorage& table, const std::string& target);

}  // namespace zarn::storage

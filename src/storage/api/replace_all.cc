#include "storage/api/replace_all.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "common/files/fs_faults.h"
#include "storage/catalog/dropped_tables.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_wal.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/storage_engine.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/wal_recovery.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/row_group_writer.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_stale_marker.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_storage.h"
#include "storage/table/table_writes.h"

namespace zarn::storage {

namespace fs = std::filesystem;

namespace {

// An empty table object with exactly this schema.
Result<SharedTable> empty_table_like(const std::string& path, const TableSchema& schema) {
  ZARN_ASSIGN_OR_RETURN(auto table, create_table_storage(path, Durability::Fast, schema.columns));
  table->file_object().write_rows(row_field::kSchema).schema() = schema;
  return table;
}

// Every index of the table forgets its keys: the next use rebuilds it from
// the (now empty) table, so no lookup can name a row that is gone.
Status reset_indexes(const fs::path& table_path) {
  auto [dir, name] = split_table_path(table_path);
  ZARN_ASSIGN_OR_RETURN(auto handle, get_or_load_index_manager(dir, name));
  std::lock_guard lock(handle->mutex);
  std::vector<std::string> names;
  for (const auto* def : list_table_indexes(handle->manager)) names.push_back(def->name);
  for (const auto& index : names) ZARN_TRY(mark_index_stale(handle->manager, index));
  return ok_status();
}

void remove_derived(const ReplaceCaller& caller) {
  std::error_code ignored;
  for (const auto& file : caller.derived) fs::remove(file, ignored);
}

// The files beside the table file that hold rows or cell changes not in it.
void remove_row_side_files(const fs::path& table_path, const ReplaceCaller& caller) {
  std::error_code ignored;
  const std::string text = table_path.string();
  for (const char* suffix : {".delta.meta", ".delta", ".deltastore", ".deltastore.tmp", ".inplace", ".inplace.tmp",
                             ".dvredo"})
    fs::remove(text + suffix, ignored);
  fs::remove(wal_path(text), ignored);
  // The replay marker names an offset of the log just removed.
  fs::remove(meta_path(wal_path(text)), ignored);
  remove_derived(caller);
}

bool any_side_file(const fs::path& table_path) {
  std::error_code ignored;
  const std::string text = table_path.string();
  for (const char* suffix : {".delta", ".deltastore"})
    if (fs::exists(text + suffix, ignored)) return true;
  auto logged = wal_needs_replay(wal_path(text));
  return !logged.ok() || *logged;
}

// Folds every row and change held beside the old file (memory, row log, cell
// updates, write-ahead log) into the old file itself, synced, before the new
// file is renamed over it. A crash before that rename then leaves the old
// table whole, and one after it leaves nothing that could replay old rows
// onto the new file.
Status fold_side_data(const fs::path& path, TableStorage& table) {
  if (!any_side_file(path) && table.buffer_is_empty() && !table.has_pending_writes()) return ok_status();
  ZARN_TRY(flush_delta_log(table));
  ZARN_TRY(table.flush());
  // A log kept by no writer of this object still holds the records the open
  // replayed; they are in the file now.
  auto logged = wal_needs_replay(wal_path(path.string()));
  if (!logged.ok() || *logged) ZARN_TRY(recreate_wal_file(wal_path(path.string()), table.file_object().next_id()));
  if (any_side_file(path)) return invalid_data("Pending changes of '{}' could not be folded", path.string());
  return ok_status();
}

Result<uint64_t> replace_memory_table(const fs::path& path, const RowsWriter& writer, const ReplaceCaller& caller) {
  SharedTable old = in_memory_table_get(path);
  if (!old) return not_found("Table does not exist");
  const TableSchema schema = *old->file_object().read_schema();
  auto scope = defer_epoch_bumps(path);
  ZARN_ASSIGN_OR_RETURN(SharedTable fresh, empty_table_like(path.string(), schema));
  ZARN_ASSIGN_OR_RETURN(std::vector<ValueRow> rows, writer(*fresh, schema));
  if (!rows.empty()) ZARN_TRY(append_rows(*fresh, rows));
  ZARN_ASSIGN_OR_RETURN(IndexedWrite marker, IndexedWrite::begin(path));
  {
    // Swapped whole: a reader holds either the old table or the new one.
    StorageEngine& engine = StorageEngine::get();
    std::unique_lock lock(engine.memory_tables.lock);
    engine.memory_tables.entries[path_key(path)] = std::move(fresh);
  }
  caller.forget_open();
  invalidate_engine_caches(path);
  ZARN_TRY(marker.finish(reset_indexes(path)));
  notify_rows_changed(path, RowChangeKind::Rewritten, {});
  mark_epoch_dirty(path);
  return rows.size();
}

}  // namespace

Result<uint64_t> replace_all_rows(const fs::path& path, const RowsWriter& writer, const ReplaceCaller& caller) {
  if (is_memory_table_path(path)) return replace_memory_table(path, writer, caller);
  ZARN_ASSIGN_OR_RETURN(bool listed, table_in_catalog(path));
  if (!listed) return not_found("Table does not exist");
  auto scope = defer_epoch_bumps(path);
  caller.forget_open();
  notify_rows_changing(path);
  TableSchema schema;
  {
    // A listed table without a file gets it here, from its registered schema.
    ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_cached(path));
    schema = *table->file_object().read_schema();
    ZARN_TRY(fold_side_data(path, *table));
  }
  remove_derived(caller);
  // The new file is complete on disk before it replaces the old one.
  const std::string temp = unique_temp_path(path.string());
  uint64_t stored = 0;
  Status written = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(SharedTable fresh, empty_table_like(temp, schema));
    ZARN_ASSIGN_OR_RETURN(std::vector<ValueRow> rows, writer(*fresh, schema));
    stored = rows.size();
    if (!rows.empty()) ZARN_TRY(append_rows(*fresh, rows));
    ZARN_TRY(persist(fresh->file_object()));
    return fresh->flush();
  }();
  // The indexes name the old rows until they are reset: marked before the
  // new file takes the old one's place.
  Result<IndexedWrite> marker = IndexedWrite::begin(path);
  if (written.ok() && !marker.ok()) written = std::move(marker).error();
  if (written.ok() && zarn::fs::rename(temp.c_str(), path.c_str()) != 0)
    written = Error::make(ErrorKind::Io, "Cannot rename '{}' onto '{}': {}", temp, path.string(), std::strerror(errno));
  {
    // The temporary table's own side files (its log, statistics, lock file)
    // would stay behind for good: no table is ever opened at its path again.
    std::error_code ignored;
    if (!written.ok()) fs::remove(temp, ignored);
    remove_table_files(temp);
    fs::remove(table_lock_file_path(temp), ignored);
  }
  if (!written.ok()) {
    // The old file stands, and with it what its indexes hold.
    if (marker.ok()) marker->abandon();
    return std::move(written).error();
  }
  forget_table(path);
  remove_row_side_files(path, caller);
  caller.forget_open();
  invalidate_engine_caches(path);
  ZARN_TRY(marker->finish(reset_indexes(path)));
  notify_rows_changed(path, RowChangeKind::Rewritten, {});
  mark_epoch_dirty(path);
  return stored;
}

}  // namespace zarn::storage

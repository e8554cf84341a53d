#include "fts/upkeep/maintenance.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/files/fs.h"
#include "fts/upkeep/background_flush.h"
#include "fts/upkeep/backfill_registry.h"
#include "fts/files/config_document.h"
#include "fts/files/storage.h"
#include "fts/files/wal.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/table/table_storage.h"
#include "storage/file/io/table_names.h"
#include "storage/file/on_demand_storage.h"
#include "storage/index/index_cache.h"

namespace zarn::fts {

namespace fs = std::filesystem;

namespace {

std::string marker_path(const FtsEngine& engine) {
  return engine.snapshot_path.empty() ? std::string() : engine.snapshot_path + ".dirty";
}

bool marker_exists(const FtsEngine& engine) {
  const std::string path = marker_path(engine);
  return !path.empty() && ::access(path.c_str(), F_OK) == 0;
}

// The marker of a table whose engine may not be open; the table name passed
// the storage layer's name check when its path was made.
void touch_marker(const std::string& path) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

std::string marker_of_table(const fs::path& dir, std::string_view table) {
  if (storage::is_memory_path(dir.string())) return {};
  return (dir / "fts_indexes" / (std::string(table) + ".zfts.dirty")).string();
}

Result<FieldList> recorded_fields(const fs::path& dir, std::string_view table) {
  ZARN_ASSIGN_OR_RETURN(std::optional<FtsTableEntry> entry, enabled_fts_entry(dir, table));
  return entry ? entry->fields : FieldList{};
}

// The marker counts only when the engine opens: later, this process's own
// writes hold it while they run.
Status rebuild_if_behind(FtsEngine& engine, const fs::path& dir, std::string_view table, bool opened) {
  auto behind = [&] { return engine.stale.load() || (opened && marker_exists(engine)); };
  if (!behind()) return ok_status();
  ZARN_ASSIGN_OR_RETURN(FieldList fields, recorded_fields(dir, table));
  ZARN_TRY(rebuild_table_index(engine, dir, table, fields));
  return ok_status();
}

// Another process changed the index files since this engine read or wrote
// them: they are read again, unless the engine holds changes of its own not
// yet written (a later flush writes those beside the other's). A file that
// does not read keeps the engine as it is; its log is not cut, since its
// writer may still be appending.
void reload_if_changed(FtsEngine& engine) {
  if (engine.snapshot_path.empty()) return;
  // A rebuild in progress has the files half written: its end is the news.
  std::unique_lock rebuilding(engine.rebuild_mutex, std::try_to_lock);
  if (!rebuilding) return;
  // A consolidation of this process holds the files: never wait for it
  // here, the next use looks again.
  std::unique_lock writer(engine.write_mutex, std::try_to_lock);
  if (!writer) return;
  const FileStamp now = engine.current_stamp();
  if (now == engine.stamp) return;
  {
    std::shared_lock lock(engine.index_lock);
    if (!engine.index.pending_ops.empty()) return;
    if (engine.stamp.snapshot_inode == 0 && !engine.index.completely_empty()) return;
  }
  FtsEngine fresh;
  fresh.snapshot_path = engine.snapshot_path;
  fresh.wal_path = engine.wal_path;
  if (now.snapshot_inode != 0) {
    if (!fts_snapshot_load_file(fresh.snapshot_path, engine.config_copy(), fresh.index).ok()) return;
  }
  if (!fts_wal_replay(fresh, false).ok()) return;
  std::unique_lock lock(engine.index_lock);
  engine.index = std::move(fresh.index);
  engine.stamp = now;
}

// The write's table, when its index is enabled: (directory, table, entry).
struct IndexedTable {
  fs::path dir;
  std::string table;
  FtsTableEntry entry;
};

std::optional<IndexedTable> indexed_table(const fs::path& table_path) {
  auto [dir, table] = storage::split_table_path(table_path);
  if (!storage::check_path_name(table).ok()) return std::nullopt;
  Result<std::optional<FtsTableEntry>> entry = enabled_fts_entry(dir, table);
  if (!entry.ok()) {
    // The document cannot say whether the table is indexed: an index that
    // exists is treated as behind.
    std::error_code ec;
    if (fs::exists(dir / "fts_indexes" / (table + ".zfts"), ec)) touch_marker(marker_of_table(dir, table));
    return std::nullopt;
  }
  if (!*entry) return std::nullopt;
  return IndexedTable{dir, table, **entry};
}

Result<std::shared_ptr<FtsEngine>> engine_for_write(const IndexedTable& t) {
  std::shared_ptr<FtsManager> manager = get_or_create_fts_manager(t.dir);
  if (!manager->find_engine(t.table)) manager->set_table_config(t.table, engine_config_of(t.entry));
  // A write does not take a failed back-fill's report: the next search or
  // statement of the index does.
  return open_table_engine(*manager, t.dir, t.table, false);
}

// A table found not indexed before a write, kept for the end of that write
// under the same exclusive hold of the table: an index is recorded for a
// table under its write lock, so it cannot appear in between. An indexed
// table is looked up again at the end, as its index may be dropped meanwhile
// (that road takes no table lock) and must not be written to then.
struct NotIndexed {
  std::string table_path;
  uint64_t hold = 0;
};
thread_local NotIndexed t_not_indexed;

std::optional<IndexedTable> indexed_table_after(const fs::path& table_path) {
  NotIndexed& kept = t_not_indexed;
  if (kept.hold != 0 && kept.table_path == table_path.native() && storage::exclusive_hold_is_on(kept.hold)) {
    kept.hold = 0;
    return std::nullopt;
  }
  return indexed_table(table_path);
}

void before_change(const fs::path& table_path) {
  std::optional<IndexedTable> t = indexed_table(table_path);
  if (!t) {
    t_not_indexed.table_path.assign(table_path.native());  // keeps its buffer
    t_not_indexed.hold = storage::exclusive_hold_of(table_path);
    return;
  }
  t_not_indexed.hold = 0;
  // Opening first rebuilds an index a crash left behind, from the rows as
  // they are before this write.
  (void)engine_for_write(*t);
  touch_marker(marker_of_table(t->dir, t->table));
}

// The texts of stored rows from their values, in the fields' order (the
// table's text columns in schema order when none are named); false when a
// field holds a value that is not text, which only the table read converts.
bool texts_of_rows(const fs::path& table_path, const FieldList& fields, std::span<const uint64_t> ids,
                   std::span<const storage::ValueRow> rows, TableTexts& out) {
  if (rows.empty() || rows.size() != ids.size()) return false;
  std::vector<std::string> names;
  if (fields) {
    names = *fields;
  } else {
    Result<storage::SharedTable> table = storage::open_table_shared(table_path, storage::Durability::Fast);
    if (!table.ok()) return false;
    for (const auto& [name, type] : (*table)->column_schema()) {
      if (type == storage::DataType::String) names.push_back(name);
    }
  }
  if (names.empty()) return true;
  out.ids.assign(ids.begin(), ids.end());
  for (const std::string& name : names) {
    TextColumn column{name, {}};
    for (const storage::ValueRow& row : rows) {
      auto it = row.find(name);
      if (it == row.end() || it->second.is_null()) {
        column.texts.emplace_back();
      } else if (it->second.kind() == data::ValueKind::String) {
        column.texts.emplace_back(it->second.as_string());
      } else {
        return false;
      }
    }
    out.columns.push_back(std::move(column));
  }
  return true;
}

// A table written under "safe" or "max" has its index log synced before the
// write is acknowledged; one under "fast" leaves it to the system, as the
// table's own files are. A table without an entered owner is synced.
bool wants_sync(const fs::path& table_path) {
  std::shared_ptr<storage::TableStorage> owner = storage::entered_table_owner(table_path);
  return !owner || owner->file_object().durability() != storage::Durability::Fast;
}

Result<Persisted> apply_change(const std::shared_ptr<FtsEngine>& shared, const IndexedTable& t,
                               const fs::path& table_path, storage::RowChangeKind kind, std::span<const uint64_t> ids,
                               std::span<const storage::ValueRow> rows) {
  using Kind = storage::RowChangeKind;
  FtsEngine& engine = *shared;
  TableTexts held;
  if (kind == Kind::Rewritten) {
    ZARN_TRY(rebuild_table_index(engine, t.dir, t.table, t.entry.fields));
    return Persisted::InFiles;
  }
  if (kind == Kind::Deleted) {
    fts_engine_remove_documents(engine, std::vector<uint64_t>(ids.begin(), ids.end()));
  } else if (texts_of_rows(table_path, t.entry.fields, ids, rows, held)) {
    ZARN_TRY(fts_engine_index_columns(engine, held.ids, held.columns));
  } else {
    const std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
    const RowsHint hint = kind == Kind::Stored ? RowsHint::NewRows : RowsHint::ChangedRows;
    ZARN_ASSIGN_OR_RETURN(TableTexts texts, read_table_texts(table_path, t.entry.fields, &wanted, hint));
    if (!texts.ids.empty()) ZARN_TRY(fts_engine_index_columns(engine, texts.ids, texts.columns));
    // A replaced row that reads as nothing (no text column left) leaves no
    // document behind.
    if (texts.ids.size() < wanted.size()) {
      const std::unordered_set<uint64_t> found(texts.ids.begin(), texts.ids.end());
      std::vector<uint64_t> gone;
      for (uint64_t id : ids) {
        if (!found.contains(id)) gone.push_back(id);
      }
      fts_engine_remove_documents(engine, gone);
    }
  }
  return fts_engine_persist_changes(shared, wants_sync(table_path));
}

// A dropped table takes its index along, so a new table of the same name
// starts without one.
void forget_dropped(const fs::path& table_path) {
  auto [dir, table] = storage::split_table_path(table_path);
  if (!storage::check_path_name(table).ok()) return;
  (void)remove_fts_index_config(dir, table);
  join_backfill(dir, table);
  (void)get_or_create_fts_manager(dir)->remove_engine(table, true);
}

void after_change(const fs::path& table_path, storage::RowChangeKind kind, std::span<const uint64_t> ids,
                  std::span<const storage::ValueRow> rows) {
  if (kind == storage::RowChangeKind::Dropped) return forget_dropped(table_path);
  std::optional<IndexedTable> t = indexed_table_after(table_path);
  if (!t) return;
  Result<std::shared_ptr<FtsEngine>> engine = engine_for_write(*t);
  if (!engine.ok()) return;  // the marker stays: the index is rebuilt when it opens
  FtsEngine& e = **engine;
  Result<Persisted> applied = apply_change(*engine, *t, table_path, kind, ids, rows);
  if (!applied.ok()) {
    e.stale.store(true);
    return;
  }
  // Changes still only queued keep the marker: a process killed before the
  // consolidation's thread writes them rebuilds the index.
  // A back-fill still filling the index removes the marker itself.
  if (*applied == Persisted::InFiles && !e.stale.load() && !e.backfilling.load()) ::unlink(marker_path(e).c_str());
}

const bool kListenerInstalled = [] {
  storage::set_row_change_listener({before_change, after_change});
  return true;
}();

}  // namespace

std::shared_ptr<FtsManager> get_or_create_fts_manager(const fs::path& database_dir) {
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (auto manager = get_fts_manager(database_dir)) return manager;
  auto manager = std::make_shared<FtsManager>(database_dir, FtsEngineConfig{});
  register_fts_manager(database_dir, manager);
  return manager;
}

Result<std::shared_ptr<FtsEngine>> open_table_engine(FtsManager& manager, const fs::path& database_dir,
                                                     std::string_view table, bool report_backfill_failure) {
  (void)kListenerInstalled;
  const bool was_open = manager.find_engine(table) != nullptr;
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<FtsEngine> engine, manager.get_engine(table));
  // A back-fill that failed is answered once; its engine was marked stale,
  // so the next use rebuilds the index.
  if (report_backfill_failure) ZARN_TRY(take_backfill_failure(database_dir, table));
  if (was_open) reload_if_changed(*engine);
  if (!was_open && !engine->snapshot_exists()) {
    // An enabled index without files (an in-memory database's in a new
    // process, or files removed) is built from the table.
    bool empty = false;
    {
      std::shared_lock lock(engine->index_lock);
      empty = engine->index.completely_empty();
    }
    if (empty) {
      Result<std::optional<FtsTableEntry>> entry = enabled_fts_entry(database_dir, table);
      if (entry.ok() && *entry) engine->stale.store(true);
    }
  }
  ZARN_TRY(rebuild_if_behind(*engine, database_dir, table, !was_open));
  return engine;
}

Result<uint64_t> rebuild_table_index(FtsEngine& engine, const fs::path& database_dir, std::string_view table,
                                     const FieldList& fields) {
  // A back-fill or consolidation still writing would race the files removed
  // below; a failure of either is what this rebuild mends.
  // (A failed back-fill's report stays for the next full-text call.)
  wait_for_backfill(database_dir, table);
  std::lock_guard rebuilding(engine.rebuild_mutex);
  (void)fts_engine_join_flush_thread(engine);
  touch_marker(marker_path(engine));
  {
    std::unique_lock lock(engine.index_lock);
    engine.index = FtsIndex{};
  }
  if (!engine.snapshot_path.empty()) {
    std::error_code ec;
    fs::remove(engine.wal_path, ec);
    fs::remove(engine.snapshot_path, ec);
  }
  ZARN_ASSIGN_OR_RETURN(fs::path table_path, storage::table_file_in(database_dir, table));
  ZARN_ASSIGN_OR_RETURN(uint64_t rows, fts_backfill_table(table_path, fields, engine));
  if (!engine.snapshot_path.empty()) ZARN_TRY(fts_snapshot_write(engine));
  engine.stale.store(false);
  if (const std::string marker = marker_path(engine); !marker.empty()) ::unlink(marker.c_str());
  return rows;
}

Result<uint64_t> backfill_table_index(const std::shared_ptr<FtsEngine>& shared, const fs::path& database_dir,
                                      std::string_view table, const FieldList& fields) {
  FtsEngine& engine = *shared;
  ZARN_ASSIGN_OR_RETURN(fs::path table_path, storage::table_file_in(database_dir, table));
  uint64_t live = 0;
  if (storage::table_exists(table_path)) {
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable t, storage::open_table_shared(table_path, storage::Durability::Fast));
    live = t->active_row_count();
  }
  if (engine.snapshot_path.empty() || live <= kBackgroundBackfillRows) {
    return rebuild_table_index(engine, database_dir, table, fields);
  }
  join_backfill(database_dir, table);
  std::unique_lock rebuilding(engine.rebuild_mutex);
  (void)fts_engine_join_flush_thread(engine);
  // The marker stays until the thread's snapshot holds every row: a process
  // killed before that rebuilds the index when it next opens it.
  touch_marker(marker_path(engine));
  auto texts = std::make_shared<TableTexts>();
  ZARN_ASSIGN_OR_RETURN(*texts, read_table_texts(table_path, fields));
  {
    std::unique_lock lock(engine.index_lock);
    engine.index = FtsIndex{};
    engine.changed_during_backfill = DocSet();
  }
  {
    std::error_code ec;
    fs::remove(engine.wal_path, ec);
    fs::remove(engine.snapshot_path, ec);
    std::lock_guard writer(engine.write_mutex);
    engine.stamp = engine.current_stamp();
  }
  engine.backfilling.store(true);
  rebuilding.unlock();
  auto work = [shared, texts]() -> Status {
    FtsEngine& e = *shared;
    Status status = [&]() -> Status {
      std::lock_guard rebuilding(e.rebuild_mutex);
      ZARN_TRY(fts_engine_index_backfill(e, texts->ids, texts->columns));
      ZARN_TRY(fts_snapshot_write(e));
      // Writes that did not wait for the snapshot queued their changes.
      std::lock_guard writer(e.write_mutex);
      ZARN_TRY(fts_wal_append(e, true));
      return ok_status();
    }();
    if (!status.ok()) e.stale.store(true);
    e.backfilling.store(false);
    if (status.ok() && !e.stale.load()) ::unlink(marker_path(e).c_str());
    return status;
  };
  Status started = start_backfill(database_dir, table, std::move(work));
  if (!started.ok()) {
    engine.backfilling.store(false);
    engine.stale.store(true);
    return started.error();
  }
  return uint64_t(texts->ids.size());
}

}  // namespace zarn::fts

/*
 * Keeps full-text indexes in step with their tables through two hooks around each row change. The
 * hook before a change opens the engine and leaves a ".dirty" marker file; the one after it
 * applies the change, flushes, and unlinks the marker once that has worked. A marker still
 * present, or the engine's `stale` flag, means the index may be behind its table, and opening the
 * engine through `open_table_engine` then rebuilds it from the rows. In-memory databases have no
 * marker and rely on the flag alone.
 */
#include "fts/maintenance.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "fts/config_document.h"
#include "fts/storage.h"
#include "fts/wal.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/file/io/table_names.h"
#include "storage/file/on_demand_storage.h"
#include "storage/index/index_cache.h"

namespace zarn::fts {

namespace fs = std::filesystem;

namespace {

// An engine without files has an empty snapshot path and so gets an empty marker path, which
// callers must take as no marker.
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
  // Only the file's existence counts, so nothing is written to it and a marker already there does
  // no harm.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

// Has to name the same file as `marker_path` does for the open engine, or a marker left here would
// go unnoticed when the index opens.
std::string marker_of_table(const fs::path& dir, std::string_view table) {
  if (storage::is_memory_path(dir.string())) return {};
  return (dir / "fts_indexes" / (std::string(table) + ".zfts.dirty")).string();
}

Result<FieldList> recorded_fields(const fs::path& dir, std::string_view table) {
  ZARN_ASSIGN_OR_RETURN(std::optional<FtsTableEntry> entry, enabled_fts_entry(dir, table));
  return entry ? entry->fields : FieldList{};
}

// The first check spares the usual case the mutex. The second is needed because another thread may
// have finished the rebuild while this one waited.
Status rebuild_if_behind(FtsEngine& engine, const fs::path& dir, std::string_view table) {
  if (!engine.stale.load() && !marker_exists(engine)) return ok_status();
  std::lock_guard lock(engine.rebuild_mutex);
  if (!engine.stale.load() && !marker_exists(engine)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(FieldList fields, recorded_fields(dir, table));
  ZARN_TRY(rebuild_table_index(engine, dir, table, fields));
  return ok_status();
}

// The write's table, when its index is enabled: (directory, table, entry).
struct IndexedTable {
  fs::path dir;
  std::string table;
  FtsTableEntry entry;
};

// Answers nothing for a name the storage layer rejects, for a table without an enabled index and
// for settings that cannot be read; the hooks then leave the change alone.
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

// The settings must be stored before the engine opens, since the manager copies them into the
// engine as it creates it. An engine already open keeps its own.
Result<std::shared_ptr<FtsEngine>> engine_for_write(const IndexedTable& t) {
  std::shared_ptr<FtsManager> manager = get_or_create_fts_manager(t.dir);
  if (!manager->find_engine(t.table)) manager->set_table_config(t.table, engine_config_of(t.entry));
  return open_table_engine(*manager, t.dir, t.table);
}

// The marker must come after the opening: set earlier, it would be seen by that opening, which
// would rebuild the index and unlink it, leaving the write itself unguarded.
void before_change(const fs::path& table_path) {
  std::optional<IndexedTable> t = indexed_table(table_path);
  if (!t) return;
  // Opening first rebuilds an index a crash left behind, from the rows as
  // they are before this write.
  (void)engine_for_write(*t);
  touch_marker(marker_of_table(t->dir, t->table));
}

// A rewrite makes the ids meaningless, so the index is built anew, and the rebuild writes its own
// snapshot. The other kinds change single documents and end with a flush, whose failure reaches
// the caller.
Status apply_change(FtsEngine& engine, const IndexedTable& t, const fs::path& table_path, storage::RowChangeKind kind,
                    std::span<const uint64_t> ids) {
  using Kind = storage::RowChangeKind;
  if (kind == Kind::Rewritten) {
    ZARN_TRY(rebuild_table_index(engine, t.dir, t.table, t.entry.fields));
    return ok_status();
  }
  if (kind == Kind::Deleted) {
    fts_engine_remove_documents(engine, std::vector<uint64_t>(ids.begin(), ids.end()));
  } else {
    // The set also folds repeated ids, so the size comparison below is against distinct rows.
    const std::unordered_set<uint64_t> wanted(ids.begin(), ids.end());
    ZARN_ASSIGN_OR_RETURN(TableTexts texts, read_table_texts(table_path, t.entry.fields, &wanted));
    if (!texts.ids.empty()) ZARN_TRY(fts_engine_index_columns(engine, texts.ids, texts.columns));
    // A replaced row that reads as nothing (no text column left) leaves no
    // document behind.
    if (texts.ids.size() < wanted.size()) {
      // Ids asked for but not read back are removed: with ids {4, 5, 6} and texts for 4 and 6,
      // document 5 goes.
      const std::unordered_set<uint64_t> found(texts.ids.begin(), texts.ids.end());
      std::vector<uint64_t> gone;
      for (uint64_t id : ids) {
        if (!found.contains(id)) gone.push_back(id);
      }
      fts_engine_remove_documents(engine, gone);
    }
  }
  return fts_engine_flush(engine);
}

// A dropped table takes its index along, so a new table of the same name
// starts without one.
void forget_dropped(const fs::path& table_path) {
  // The manager is created if need be, because the files on disk have to go even if this process
  // never opened the index.
  auto [dir, table] = storage::split_table_path(table_path);
  if (!storage::check_path_name(table).ok()) return;
  (void)remove_fts_index_config(dir, table);
  (void)get_or_create_fts_manager(dir)->remove_engine(table, true);
}

void after_change(const fs::path& table_path, storage::RowChangeKind kind, std::span<const uint64_t> ids) {
  if (kind == storage::RowChangeKind::Dropped) return forget_dropped(table_path);
  std::optional<IndexedTable> t = indexed_table(table_path);
  if (!t) return;
  Result<std::shared_ptr<FtsEngine>> engine = engine_for_write(*t);
  if (!engine.ok()) return;  // the marker stays: the index is rebuilt when it opens
  FtsEngine& e = **engine;
  Status applied = apply_change(e, *t, table_path, kind, ids);
  if (!applied.ok()) {
    // The marker stays as well, but an in-memory engine has none, so the flag is what makes its
    // next opening rebuild.
    e.stale.store(true);
    return;
  }
  if (!e.stale.load()) ::unlink(marker_path(e).c_str());
}

// Initialising this constant registers both hooks, so no caller has to.
const bool kListenerInstalled = [] {
  storage::set_row_change_listener({before_change, after_change});
  return true;
}();

}  // namespace

// Lookup and registration lock the registry separately. Without this mutex two threads could both
// find nothing, and the second manager would replace the first, leaving two engines for the same
// files.
std::shared_ptr<FtsManager> get_or_create_fts_manager(const fs::path& database_dir) {
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (auto manager = get_fts_manager(database_dir)) return manager;
  auto manager = std::make_shared<FtsManager>(database_dir, FtsEngineConfig{});
  register_fts_manager(database_dir, manager);
  return manager;
}

Result<std::shared_ptr<FtsEngine>> open_table_engine(FtsManager& manager, const fs::path& database_dir,
                                                     std::string_view table) {
  (void)kListenerInstalled;
  // Must be read before `get_engine`, which registers the engine and would make the answer true
  // each time.
  const bool was_open = manager.find_engine(table) != nullptr;
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<FtsEngine> engine, manager.get_engine(table));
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
      // Building is left to `rebuild_if_behind`, which reacts to the flag. A table without an
      // enabled entry keeps its empty index.
      if (entry.ok() && *entry) engine->stale.store(true);
    }
  }
  ZARN_TRY(rebuild_if_behind(*engine, database_dir, table));
  return engine;
}

// The marker is set before anything is thrown away and unlinked as the last step. A failure or
// crash in between leaves it behind, so the next opening starts over instead of using half an
// index. Returns the number of rows the backfill reports.
Result<uint64_t> rebuild_table_index(FtsEngine& engine, const fs::path& database_dir, std::string_view table,
                                     const FieldList& fields) {
  touch_marker(marker_path(engine));
  {
    std::unique_lock lock(engine.index_lock);
    engine.index = FtsIndex{};
  }
  if (!engine.snapshot_path.empty()) {
    std::error_code ec;
    // Both files describe the index just discarded; an old log left here could be replayed over
    // the new content.
    fs::remove(engine.wal_path, ec);
    fs::remove(engine.snapshot_path, ec);
  }
  ZARN_ASSIGN_OR_RETURN(fs::path table_path, storage::table_file_in(database_dir, table));
  ZARN_ASSIGN_OR_RETURN(uint64_t rows, fts_backfill_table(table_path, fields, engine));
  if (!engine.snapshot_path.empty()) ZARN_TRY(fts_snapshot_write(engine));
  // Cleared only after the backfill and the snapshot succeeded; an earlier return leaves the flag
  // as it was.
  engine.stale.store(false);
  if (const std::string marker = marker_path(engine); !marker.empty()) ::unlink(marker.c_str());
  return rows;
}

}  // namespace zarn::fts

/*
 * Keeps a database's open tables in a map from path and name to the shared object and the change
 * counter seen when it was stored. Opening goes through cached_at, which checks an entry against
 * the table's owner or, for an in-memory table, the counter; on a miss the table is opened and
 * remember stores it. Two more maps hold numeric columns by counter and the tables to reopen after
 * a flush. At closing, save_for_close writes what is unsaved, and release_after_close drops the
 * maps and lets the files go.
 */
#include "storage/api/database.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "storage/api/index_presence.h"
#include "storage/api/pending_folds.h"
#include "storage/api/table.h"
#include "storage/catalog/table_catalog.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/open_table_cache.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/index/index_cache.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

// A NUL byte cannot occur in a path, so different pairs of path and name never share a key:
// `/db/t.zarn` and `t` give `/db/t.zarn`, NUL, `t`. forget relies on the name standing last.
std::string table_cache_key(const fs::path& path, std::string_view name) {
  std::string key = path.string();
  key.push_back('\0');
  key.append(name);
  return key;
}

Database::Database(fs::path root, Durability durability, bool in_memory)
    : root_(std::move(root)), durability_(durability), in_memory_(in_memory) {}

bool Database::table_at(const fs::path& path) { return table_exists(path); }

Result<bool> Database::catalog_lists(const fs::path& dir, const std::string& name) {
  ZARN_ASSIGN_OR_RETURN(std::optional<fs::path> listed, catalog_contains_table(dir, name));
  return listed.has_value();
}

void Database::ask_for_first_read(const fs::path& path) { ask_for_first_read_once(path); }

Status Database::create_memory_table(const fs::path& path,
                                     const std::optional<std::vector<std::pair<std::string, StorageTypeCode>>>& columns) {
  if (!columns) return create_table_storage_registered(path, durability_);
  // The counter's move waits until this scope ends, after the new object is in the engine's
  // registry, so a reader that sees the counter change finds the table there.
  auto scope = defer_epoch_bumps(path);
  ZARN_ASSIGN_OR_RETURN(auto table, create_table_storage(path.string(), durability_, *columns));
  StorageEngine& engine = StorageEngine::get();
  {
    std::unique_lock lock(engine.memory_tables.lock);
    engine.memory_tables.entries[path_key(path)] = std::move(table);
  }
  mark_epoch_dirty(path);
  return ok_status();
}

bool Database::drop_memory_table(const fs::path& path) {
  if (!forget_table(path)) return false;
  remove_table_indexes(path);
  return true;
}

void Database::note_dropped(const fs::path& path) {
  invalidate_engine_caches(path);
  // Within a statement that defers its counter moves the drop is only marked here; otherwise the
  // counter moves at once, so that entries stamped earlier stop matching.
  if (!mark_deferred_write(path)) bump_table_epoch(path);
}

Result<std::vector<std::string>> Database::table_names(const fs::path& dir) const {
  if (in_memory_) return memory_table_names(dir);
  ZARN_ASSIGN_OR_RETURN(TableNameMap listed, catalog_table_names(dir));
  std::vector<std::string> names;
  for (const auto& [name, path] : listed) names.push_back(name);
  return names;
}

bool Database::path_inside(const fs::path& path, const fs::path& directory) { return path_is_under(path, directory); }

void Database::remove_temporary_table(const fs::path& path, bool with_log) {
  std::error_code ec;
  fs::remove(path, ec);
  if (with_log) fs::remove(path.string() + ".wal", ec);
  invalidate_engine_caches(path);
}

std::vector<std::string> Database::memory_table_names(const fs::path& dir) {
  std::vector<std::string> names;
  StorageEngine& engine = StorageEngine::get();
  std::shared_lock lock(engine.memory_tables.lock);
  for (const auto& [key, table] : engine.memory_tables.entries) {
    fs::path p(table->path());
    if (p.parent_path() == dir) names.push_back(p.stem().string());
  }
  return names;
}

void Database::drop_contents(const fs::path& root) {
  // Open objects and catalogs are let go before their files are removed. Errors of the removals
  // are ignored, and the loop looks only at entries directly under the root.
  evict_engine_directory(root);
  release_catalogs(root);
  std::error_code ec;
  for (const char* name : {".zarn_tables", ".zarn_tables.tmp", ".zarn_schemas"}) fs::remove(root / name, ec);
  discard_staged_patches_under(root);
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".zarn") fs::remove(it->path(), ec);
  }
}

namespace {

// An in-memory database's tables and the indexes the cache alone holds of
// them go together: a database opened again under the name starts empty.
void close_memory_directory(const fs::path& root) {
  engine_close_directory(root);
  evict_index_managers_under(root);
}

}  // namespace

void Database::drop_memory_contents(const fs::path& root) { close_memory_directory(root); }

Table Database::table(fs::path path, std::string name) { return Table(*this, std::move(path), std::move(name)); }

// Answers the entry's object while it is the table's current one, and the owner if that is now
// another object. Otherwise the entry is dropped, unless its changes are still unwritten and would
// be lost. For an in-memory table stored at counter 7 and now at 9, a clean object is dropped and
// null returned; one with unwritten changes is stamped 9 and returned.
std::shared_ptr<TableStorage> Database::cached_at(const std::string& key) {
  SharedTable found;
  uint64_t seen = 0;
  {
    auto cache = open_tables_.read();
    auto it = cache->find(key);
    if (it == cache->end()) return nullptr;
    found = it->second.storage;
    seen = it->second.epoch;
  }
  const std::string& path = found->file_object().path();
  if (is_memory_table_path(path)) {
    // The engine's registry holds the one object of an in-memory table.
    if (table_epoch(path) == seen) return found;
  } else if (SharedTable owner = current_table_owner(path)) {
    // The table's one object in this process, whichever entry point opened it.
    if (owner == found) return found;
    remember(key, owner);
    return owner;
  }
  auto cache = open_tables_.write();
  auto it = cache->find(key);
  // The read lock was given up above, so another thread may have removed or replaced the entry
  // meanwhile; one that no longer holds `found` is left alone and counts as a miss.
  if (it == cache->end() || it->second.storage != found) return nullptr;
  SharedTable kept = is_memory_table_path(path) ? found : entered_table_owner(path);
  if (kept && holds_unwritten_changes(*kept)) {
    it->second = {kept, table_epoch(path)};
    return kept;
  }
  cache->erase(it);
  return nullptr;
}

void Database::remember(const std::string& key, SharedTable table) {
  uint64_t epoch = table_epoch(table->file_object().path());
  SharedTable replaced;
  {
    auto cache = open_tables_.write();
    auto& slot = (*cache)[key];
    replaced = std::move(slot.storage);
    slot = {std::move(table), epoch};
  }
  // `replaced` is released here, outside the cache lock.
}

std::shared_ptr<TableStorage> Database::cached(const fs::path& path, std::string_view name) {
  return cached_at(table_cache_key(path, name));
}

std::shared_ptr<TableStorage> Database::held(const fs::path& path, std::string_view name) {
  auto cache = open_tables_.read();
  auto it = cache->find(table_cache_key(path, name));
  return it == cache->end() ? nullptr : it->second.storage;
}

Result<SharedTable> Database::cached_or_opened(const fs::path& path, const std::string& key) {
  if (auto hit = cached_at(key)) return hit;
  // A table in memory or with a file is opened as it stands; without a file the call goes to
  // open_or_register_table. Only a success is remembered, so a failed open is tried anew at the
  // next call.
  Result<SharedTable> opened = [&]() -> Result<SharedTable> {
    std::error_code ec;
    if (is_memory_table_path(path) || fs::exists(path, ec)) return open_table_shared(path, durability_);
    return open_or_register_table(path, durability_);
  }();
  if (opened.ok()) remember(key, *opened);
  return opened;
}

Result<SharedTable> Database::open(const fs::path& path, std::string_view name) {
  return cached_or_opened(path, table_cache_key(path, name));
}

Result<SharedTable> Database::open_settled(const fs::path& path, std::string_view name) {
  if (Result<SharedTable> table = open(path, name); table.ok()) return table;
  // The shared lock waits for a writer at work on the file and is held through the second open, so
  // that no writer can start in between. If the lock cannot be had, its error replaces that of the
  // first open.
  ZARN_ASSIGN_OR_RETURN(TableFileLock shared, lock_table_file(path, /*exclusive=*/false, kWriterWaitLimit));
  return open(path, name);
}

Status Database::save_pending_cells(const fs::path& path, std::string_view name) {
  SharedTable s = cached(path, name);
  // These checks come before the lock, so a call with nothing to save does not wait for the
  // table's writers.
  if (!s || is_memory_table(*s) || !s->has_pending_writes()) return ok_status();
  if (!delta_store_read(s->file_object())->dirty()) return ok_status();
  // The store's file is shared with every writer of the table.
  ZARN_ASSIGN_OR_RETURN(TableWriteHold held, lock_table_for_write(path));
  return save_delta_store(s->file_object());
}

void Database::forget(std::string_view name) {
  // Open-table keys end in NUL and the name; numeric keys start with the name and NUL, or carry
  // the name between two NULs. The leading NUL keeps `t` from matching a key that ends in `at`.
  // The byte is made by count because a string built from the literal would end at it and be
  // empty.
  std::string with_nul = std::string(1, '\0') + std::string(name);
  std::string inner = with_nul + '\0';
  auto ends_with = [](const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::vector<SharedTable> dropped;  // released after the locks
  {
    auto cache = open_tables_.write();
    for (auto it = cache->begin(); it != cache->end();) {
      if (ends_with(it->first, with_nul)) {
        dropped.push_back(std::move(it->second.storage));
        it = cache->erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::string prefix = std::string(name) + '\0';
    auto numeric = numeric_columns_.write();
    std::erase_if(*numeric, [&](const auto& kv) {
      return kv.first.rfind(prefix, 0) == 0 || kv.first.find(inner) != std::string::npos;
    });
  }
}

void Database::forget_open_tables() {
  // The numeric entries can stay, since eligible_numeric compares their counter and ignores them
  // once it has moved.
  open_tables_.write()->clear();
  reopen_on_flush_.write()->clear();
}

void Database::forget_all() {
  open_tables_.write()->clear();
  numeric_columns_.write()->clear();
}

void Database::reopen_at_flush(const fs::path& path, std::string_view name) {
  (*reopen_on_flush_.write())[table_cache_key(path, name)] = path;
}

void Database::reopen_after_flush(const fs::path& path, std::string_view name) {
  std::string key = table_cache_key(path, name);
  // Erasing first makes the mark good for one attempt, and of two threads only one goes on. A
  // failed open is not reported; nothing is remembered then, so the next open tries again.
  if (reopen_on_flush_.write()->erase(key) == 0) return;
  std::error_code ec;
  if (!is_memory_table_path(path) && !fs::exists(path, ec)) return;
  Result<SharedTable> opened = open_table_shared(path, durability_);
  if (opened.ok()) remember(key, *opened);
}

std::optional<StorageTypeCode> Database::eligible_numeric(const std::string& key, uint64_t epoch) {
  auto numeric = numeric_columns_.read();
  auto it = numeric->find(key);
  if (it != numeric->end() && it->second.epoch == epoch) return it->second.code;
  return std::nullopt;
}

void Database::keep_eligible_numeric(const std::string& key, StorageTypeCode code, uint64_t epoch) {
  (*numeric_columns_.write())[key] = {code, epoch};
}

Status Database::save_for_close(const std::vector<fs::path>& mapped) {
  std::vector<SharedTable> unsaved;
  for (auto& [key, entry] : *open_tables_.read()) {
    // The entry may name an object the table's owner has since replaced.
    SharedTable owner = entered_table_owner(entry.storage->file_object().path());
    // The entry and the owner may be one object or two, and several entries may share an owner;
    // the search in `unsaved` keeps an object from being saved twice.
    for (const auto& s : {entry.storage, owner}) {
      if (s && holds_unwritten_changes(*s) && std::find(unsaved.begin(), unsaved.end(), s) == unsaved.end())
        unsaved.push_back(s);
    }
  }
  std::optional<Error> failure;
  std::vector<SharedTable> kept;
  for (auto& s : unsaved) {
    Status saved = [&]() -> Status {
      // The table's write hold is taken before the path's write lock; code taking the two the
      // other way round could deadlock with this. A failure does not stop the loop: the first
      // error is kept for the answer and the remaining tables are still saved.
      ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(s->file_object().path()));
      std::unique_lock write_lock(table_write_lock(s->file_object().path()));
      return save_kept_table(*s);
    }();
    if (saved.ok()) continue;
    if (!failure) failure = saved.error();
    kept.push_back(s);
  }
  // Rows waiting in a pending-row log go into row groups, as at a flush.
  if (!in_memory_) {
    std::vector<std::string> logged;
    for (const fs::path& table_path : mapped) {
      const std::string path = table_path.string();
      if (has_pending_side_files(path) && std::find(logged.begin(), logged.end(), path) == logged.end())
        logged.push_back(path);
    }
    for (const std::string& path : logged) {
      Status folded = fold_pending_side_files(path, durability_);
      if (!folded.ok() && !failure) failure = folded.error();
    }
    // And the indexes' change logs into their files, as at a flush.
    for (const fs::path& table_path : mapped) {
      if (!table_has_secondary_indexes(table_path, split_table_path(table_path).second)) continue;
      auto lock = lock_table_for_write(table_path);
      if (lock.ok()) fold_index_logs_held(table_path);
    }
  }
  // An in-memory table has no file to come back from, so a single failed save leaves the whole
  // directory in the engine's registry.
  if (in_memory_ && kept.empty()) close_memory_directory(root_);
  if (!failure) return ok_status();
  {
    // Only the tables left unsaved stay cached.
    auto cache = open_tables_.write();
    std::erase_if(*cache, [&](const auto& entry) {
      return std::find(kept.begin(), kept.end(), entry.second.storage) == kept.end();
    });
  }
  numeric_columns_.write()->clear();
  return *failure;
}

void Database::release_after_close(const fs::path& database_dir) {
  // The maps go first, because a reference left in them would keep a table's object alive past the
  // release of the directory.
  open_tables_.write()->clear();
  numeric_columns_.write()->clear();
  reopen_on_flush_.write()->clear();
  if (in_memory_) return;
  // Nothing of a closed table stays open or mapped in the process.
  release_closed_directory(root_);
  release_catalogs(root_);
  if (database_dir != root_) release_catalogs(database_dir);
}

}  // namespace zarn::storage

#include "python/bindings/base/table_access.h"

#include <system_error>
#include <unordered_map>

#include <nanobind/nanobind.h>

#include "common/format.h"
#include "common/registry.h"
#include "common/tasks/rw_locked.h"
#include "python/bindings/base/errors.h"
#include "python/bindings/base/frame.h"
#include "storage/table/table_storage.h"
#include "storage/engine/storage_engine.h"
#include "storage/durability/change_counter.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/log/row_log.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_lock.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_manager.h"
#include "storage/file/write/unwritten_count.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/catalog/dropped_tables.h"
#include "storage/catalog/table_catalog.h"

namespace nb = nanobind;

namespace zarn::python {

namespace {

constexpr const char* kNoTable = "No table selected. Call create_table() or use_table() first.";

}  // namespace

std::string cache_key(const fs::path& path, std::string_view name) {
  std::string key = path.string();
  key.push_back('\0');
  key.append(name);
  return key;
}

std::string insert_cache_key(const fs::path& path, std::string_view name) {
  return cache_key(path, name) + std::string("\0insert", 7);
}

fs::path base_dir(ZarnStorage& self) { return self.session.database_dir(); }

std::string current_table_name(ZarnStorage& self) {
  std::string name = self.session.selected_table();
  if (name.empty()) raise_value_error(kNoTable);
  return name;
}

std::pair<fs::path, std::string> current_table_path_and_name(ZarnStorage& self) {
  std::string name = current_table_name(self);
  if (auto mapped = self.session.table_path(name)) return {*mapped, name};
  fs::path dir = base_dir(self);
  fs::path path = dir / (name + ".zarn");
  if (self.in_memory) {
    if (!storage::table_exists(path)) raise_value_error(format("Table not found: {}", name));
  } else {
    Result<std::optional<fs::path>> listed = [&] {
      nb::gil_scoped_release release;
      return storage::catalog_contains_table(dir, name);
    }();
    if (!listed.ok()) raise_io(listed.error());
    if (!*listed) raise_value_error(format("Table not found: {}", name));
  }
  self.session.map_table(name, path);
  return {path, name};
}

SharedTable cached_table_get(ZarnStorage& self, const std::string& key) {
  SharedTable found;
  uint64_t seen = 0;
  {
    auto cache = self.table_cache.read();
    auto it = cache->find(key);
    if (it == cache->end()) return nullptr;
    found = it->second.storage;
    seen = it->second.epoch;
  }
  const std::string& path = found->file_object().path();
  if (storage::is_memory_table_path(path)) {
    // The engine's registry holds the one object of an in-memory table.
    if (storage::table_epoch(path) == seen) return found;
  } else if (SharedTable owner = storage::current_table_owner(path)) {
    // The table's one object in this process, whichever entry point opened it.
    if (owner == found) return found;
    cached_table_insert(self, key, owner);
    return owner;
  }
  auto cache = self.table_cache.write();
  auto it = cache->find(key);
  if (it == cache->end() || it->second.storage != found) return nullptr;
  SharedTable kept = storage::is_memory_table_path(path) ? found : storage::entered_table_owner(path);
  if (kept && storage::holds_unwritten_changes(*kept)) {
    it->second = {kept, storage::table_epoch(path)};
    return kept;
  }
  cache->erase(it);
  return nullptr;
}

void cached_table_insert(ZarnStorage& self, const std::string& key, SharedTable storage) {
  uint64_t epoch = storage::table_epoch(storage->file_object().path());
  SharedTable replaced;
  {
    auto cache = self.table_cache.write();
    auto& slot = (*cache)[key];
    replaced = std::move(slot.storage);
    slot = {std::move(storage), epoch};
  }
  // `replaced` is released here, outside the cache lock.
}

namespace {

// The instance's cached object of the table, else the table opened (or
// registered when its file is missing) and cached.
Result<SharedTable> cached_or_opened(ZarnStorage& self, const fs::path& path, const std::string& key) {
  if (auto hit = cached_table_get(self, key)) return hit;
  Result<SharedTable> opened = [&]() -> Result<SharedTable> {
    nb::gil_scoped_release release;
    std::error_code ec;
    if (storage::is_memory_table_path(path) || fs::exists(path, ec))
      return storage::open_table_shared(path, self.durability);
    return storage::open_or_register_table(path, self.durability);
  }();
  if (opened.ok()) cached_table_insert(self, key, *opened);
  return opened;
}

}  // namespace

SharedTable try_storage_for(ZarnStorage& self, const fs::path& path, const std::string& key) {
  Result<SharedTable> table = cached_or_opened(self, path, key);
  return table.ok() ? *table : nullptr;
}

SharedTable settled_storage_for(ZarnStorage& self, const fs::path& path, const std::string& name) {
  if (SharedTable table = try_storage_for(self, path, cache_key(path, name))) return table;
  Result<storage::TableFileLock> shared = [&] {
    nb::gil_scoped_release release;
    return storage::lock_table_file(path, /*exclusive=*/false, storage::kWriterWaitLimit);
  }();
  if (!shared.ok()) raise_io(shared.error());
  return storage_for_table_path(self, path, name);
}

SharedTable storage_for_table_path(ZarnStorage& self, const fs::path& path, const std::string& name) {
  Result<SharedTable> table = cached_or_opened(self, path, cache_key(path, name));
  if (!table.ok()) raise_io(table.error());
  return *table;
}

Result<SharedTable> storage_result_for(ZarnStorage& self, const fs::path& path, const std::string& name) {
  return cached_or_opened(self, path, cache_key(path, name));
}

SharedTable storage_for_current_table(ZarnStorage& self) {
  auto [path, name] = current_table_path_and_name(self);
  return storage_for_table_path(self, path, name);
}

bool table_has_secondary_indexes(const fs::path& path, std::string_view name) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  if (!fs::exists(dir / "indexes" / (std::string(name) + ".idxcat"), ec)) return false;
  // A catalog that cannot be read counts as one with indexes: the roads that
  // must avoid indexes then stay off.
  auto manager = storage::load_index_catalog(std::string(name), dir);
  return !manager.ok() || !storage::list_table_indexes(*manager).empty();
}

namespace {

// Whether a table's catalog listed an index, by path key, with the counter
// then.
constexpr size_t kMaxKnownTables = 256;
struct IndexPresence {
  uint64_t epoch = 0;
  bool indexed = false;
};
Lazy<RwLocked<std::unordered_map<std::string, IndexPresence>>> g_index_presence;

void keep_presence(const std::string& key, uint64_t epoch, bool indexed) {
  auto known = g_index_presence->write();
  if (known->size() >= kMaxKnownTables && !known->contains(key)) known->clear();
  (*known)[key] = IndexPresence{epoch, indexed};
}

}  // namespace

bool table_has_secondary_indexes_held(const fs::path& path, std::string_view name) {
  const std::string key = storage::path_key(path);
  const uint64_t epoch = storage::table_epoch(path, key);
  {
    auto known = g_index_presence->read();
    auto it = known->find(key);
    if (it != known->end() && it->second.epoch == epoch) return it->second.indexed;
  }
  const bool indexed = table_has_secondary_indexes(path, name);
  keep_presence(key, epoch, indexed);
  return indexed;
}

void keep_secondary_index_presence(const fs::path& path, bool indexed) {
  const std::string key = storage::path_key(path);
  keep_presence(key, storage::table_epoch(path, key), indexed);
}

void flush_cached_storages(ZarnStorage& self, const fs::path& path, const std::string& name) {
  std::vector<SharedTable> handles;
  for (const std::string& key : {cache_key(path, name), name}) {
    auto s = cached_table_get(self, key);
    if (s && !is_memory_table(*s) && s->has_pending_writes() && (handles.empty() || handles.front() != s))
      handles.push_back(std::move(s));
  }
  if (handles.empty()) return;
  Status st = [&]() -> Status {
    nb::gil_scoped_release release;
    // The store's file is shared with every writer of the table.
    std::optional<TableWriteHold> lock;
    for (auto& h : handles) {
      if (!storage::delta_store_read(h->file_object())->dirty()) continue;
      if (!lock) {
        ZARN_ASSIGN_OR_RETURN(TableWriteHold held, lock_table_for_write(path));
        lock.emplace(std::move(held));
      }
      ZARN_TRY(storage::save_delta_store(h->file_object()));
    }
    return ok_status();
  }();
  if (!st.ok()) raise_io(st.error());
}

void invalidate_table_caches(ZarnStorage& self, std::string_view name) {
  std::string with_nul = std::string(1, '\0') + std::string(name);
  std::string inner = with_nul + '\0';
  std::string insert_suffix = with_nul + std::string("\0insert", 7);
  auto ends_with = [](const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::vector<SharedTable> dropped;  // released after the locks
  {
    auto cache = self.table_cache.write();
    for (auto it = cache->begin(); it != cache->end();) {
      const std::string& k = it->first;
      if (k == name || ends_with(k, with_nul) || ends_with(k, insert_suffix)) {
        dropped.push_back(std::move(it->second.storage));
        it = cache->erase(it);
      } else {
        ++it;
      }
    }
  }
  {
    std::string prefix = std::string(name) + '\0';
    auto side = self.table_side_cache.write();
    std::erase_if(*side, [&](const auto& kv) {
      return kv.first.rfind(prefix, 0) == 0 || kv.first.find(inner) != std::string::npos;
    });
  }
  {
    std::string marker = inner + "replace" + '\0';
    auto replace = self.replace_state_cache.write();
    std::erase_if(*replace, [&](const auto& kv) { return kv.first.find(marker) != std::string::npos; });
  }
}

void evict_cached_storage(ZarnStorage& self, const fs::path& path, std::string_view name) {
  (*self.reopen_on_flush.write())[cache_key(path, name)] = path;
}

void reopen_after_flush(ZarnStorage& self, const fs::path& path, const std::string& name) {
  std::string key = cache_key(path, name);
  if (self.reopen_on_flush.write()->erase(key) == 0) return;
  std::error_code ec;
  if (!storage::is_memory_table_path(path) && !fs::exists(path, ec)) return;
  Result<SharedTable> opened = [&] {
    nb::gil_scoped_release release;
    return storage::open_table_shared(path, self.durability);
  }();
  if (opened.ok()) cached_table_insert(self, key, *opened);
}

}  // namespace zarn::python

namespace zarn::python {

Status create_memory_table(const fs::path& path, storage::Durability durability,
                           const std::vector<std::pair<std::string, storage::StorageTypeCode>>& columns) {
  auto scope = storage::defer_epoch_bumps(path);
  ZARN_ASSIGN_OR_RETURN(auto table, storage::create_table_storage(path.string(), durability, columns));
  storage::StorageEngine& engine = storage::StorageEngine::get();
  {
    std::unique_lock lock(engine.memory_tables.lock);
    engine.memory_tables.entries[storage::path_key(path)] = std::move(table);
  }
  storage::mark_epoch_dirty(path);
  return ok_status();
}

std::vector<std::string> memory_table_names(const fs::path& dir) {
  std::vector<std::string> names;
  storage::StorageEngine& engine = storage::StorageEngine::get();
  std::shared_lock lock(engine.memory_tables.lock);
  for (const auto& [key, table] : engine.memory_tables.entries) {
    fs::path p(table->path());
    if (p.parent_path() == dir) names.push_back(p.stem().string());
  }
  return names;
}

void remove_table_files(const fs::path& path) { storage::remove_table_files(path); }

}  // namespace zarn::python

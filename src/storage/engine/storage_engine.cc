#include "storage/engine/storage_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "common/registry.h"
#include "storage/durability/change_counter.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/row_log_fold.h"
#include "storage/file/write/save_flush.h"
#include "storage/durability/path_registry.h"
#include "storage/engine/schema_resolution.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/index/index_rows.h"

namespace zarn::storage {

namespace {

Lazy<StorageEngine> g_engine;

// A table file that another process is creating or rewriting can be briefly
// missing or unreadable; such opens are retried.
bool is_transient_open_error(const Error& error) {
  if (error.kind == ErrorKind::NotFound) return true;
  return error.kind == ErrorKind::InvalidData && (error.message.find("Corrupt Zarn file") != std::string::npos ||
                                                  error.message.find("Empty file") != std::string::npos);
}

// At most 8 attempts, pausing 50 us times the number of failures so far
// between them (1.4 ms in all).
template <class Open>
Result<SharedTable> open_with_retries(Open open) {
  constexpr int kAttempts = 8;
  for (int failures = 0;;) {
    Result<SharedTable> opened = open();
    if (opened.ok() || ++failures >= kAttempts || !is_transient_open_error(opened.error())) return opened;
    std::this_thread::sleep_for(std::chrono::microseconds(50 * failures));
  }
}

bool file_status_ok(const std::filesystem::path& path) {
  struct stat sb {};
  return ::stat(path.c_str(), &sb) == 0;
}

template <class Entry>
void erase_entry(StorageEngine::PathMap<Entry>& map, const std::string& key) {
  Entry removed;
  {
    std::unique_lock lock(map.lock);
    auto it = map.entries.find(key);
    if (it == map.entries.end()) return;
    removed = std::move(it->second);
    map.entries.erase(it);
  }
  // `removed` goes here, outside the lock: dropping the last reference to a
  // table object closes its file.
}

template <class Entry>
void erase_under(StorageEngine::PathMap<Entry>& map, const std::filesystem::path& directory) {
  std::vector<Entry> removed;
  std::unique_lock lock(map.lock);
  for (auto it = map.entries.begin(); it != map.entries.end();) {
    if (path_is_under(it->first, directory)) {
      removed.push_back(std::move(it->second));
      it = map.entries.erase(it);
    } else {
      ++it;
    }
  }
}

// Enters what the engine's row write needs to know of a freshly opened
// object, under the counter read before the open began.
void note_metadata(StorageEngine& engine, const std::string& key, const std::filesystem::path& path,
                   const TableStorage& table, uint64_t epoch) {
  TableMetadata metadata;
  metadata.mtime = file_modification_time(path);
  for (const auto& column : table.column_schema()) metadata.columns.insert(column.first);
  metadata.row_count = table.cached_row_count();
  metadata.epoch = epoch;
  metadata.has_footer = table.file_object().footer_offset() != 0;
  std::unique_lock lock(engine.metadata_cache.lock);
  engine.metadata_cache.entries[key] = std::move(metadata);
}

SharedTable memory_table(StorageEngine& engine, const std::string& key) {
  std::shared_lock lock(engine.memory_tables.lock);
  auto it = engine.memory_tables.entries.find(key);
  return it == engine.memory_tables.entries.end() ? nullptr : it->second;
}

// The registered in-memory table, created and registered when missing: an
// unregistered object would hold the written rows only until the next open.
Result<SharedTable> memory_table_or_create(StorageEngine& engine, const std::filesystem::path& path,
                                           Durability durability) {
  const std::string key = path_key(path);
  if (SharedTable table = memory_table(engine, key)) return table;
  ZARN_ASSIGN_OR_RETURN(SharedTable created, create_table_storage(path.string(), durability, {}));
  {
    std::unique_lock lock(engine.memory_tables.lock);
    auto [it, inserted] = engine.memory_tables.entries.try_emplace(key, created);
    if (!inserted) return it->second;  // another thread registered it meanwhile
  }
  note_table_write(path);
  return created;
}

// A kept object may write only while it sees the table as it is on disk:
// the file it holds is the one at the path with the footer it knows, and no
// row of the pending-row log has an id it could still hand out. Another
// object of this process, or another process, may have written since.
bool describes_table_files(TableStorage& table) {
  OnDemandStorage& t = table.file_object();
  if (t.is_memory() || is_memory_table_path(t.path())) return true;
  if (!describes_current_file(t)) return false;
  const std::string log = delta_file_path(t.path());
  if (!file_status_ok(log)) return true;
  Result<uint64_t> logged = delta_meta_max_id(log);
  return logged.ok() && *logged < t.next_id();
}

}  // namespace

namespace {

// The table's object of this process that index rebuilds read: the memory
// table, else the table file's owner while it is current (it holds the
// rows not written yet).
std::shared_ptr<TableStorage> process_table_get(const std::filesystem::path& path) {
  if (auto memory = in_memory_table_get(path)) return memory;
  return current_table_owner(path);
}

}  // namespace

StorageEngine& StorageEngine::get() {
  // Memory tables and table owners live here: index rebuilds reach them
  // through the lookup.
  static const bool registered = (set_process_table_lookup(&process_table_get), true);
  (void)registered;
  return g_engine.get();
}

FileTime file_modification_time(const std::filesystem::path& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return {};
  return {static_cast<int64_t>(sb.st_mtim.tv_sec), static_cast<uint32_t>(sb.st_mtim.tv_nsec)};
}

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& directory) {
  const std::string key = path_key(path);
  const std::string dir = path_key(directory);
  if (dir.empty()) return true;
  if (!key.starts_with(dir)) return false;
  return key.size() == dir.size() || dir.back() == '/' || key[dir.size()] == '/';
}

Result<SharedTable> open_table_cached(const std::filesystem::path& path) {
  StorageEngine& engine = StorageEngine::get();
  if (SharedTable table = memory_table(engine, path_key(path))) return table;
  OwnerNeeds needs;
  needs.check_file_time = true;
  if (SharedTable hit = current_table_owner(path, needs)) return hit;
  const uint64_t epoch = table_epoch(path);
  ZARN_ASSIGN_OR_RETURN(SharedTable table, acquire_table_owner(path, needs, [&] {
                          return open_with_retries([&]() -> Result<SharedTable> {
                            if (file_status_ok(path)) return open_table_storage(path.string(), Durability::Fast);
                            ZARN_ASSIGN_OR_RETURN(bool listed, table_in_catalog(path));
                            if (!listed) return not_found("table '{}' does not exist", path.string());
                            return resolve_table_schema(path, Durability::Fast);
                          });
                        }));
  note_metadata(engine, path_key(path), path, *table, epoch);
  return table;
}

Result<SharedTable> open_table_for_read(const std::filesystem::path& path, Durability durability) {
  StorageEngine& engine = StorageEngine::get();
  const std::string key = path_key(path);
  if (is_memory_table_path(path)) return memory_table_or_create(engine, path, durability);
  auto open_loaded = [&] {
    return open_with_retries([&]() -> Result<SharedTable> {
      if (!file_status_ok(path)) return resolve_table_schema(path, durability);
      return open_or_create_table_storage(path.string(), durability);
    });
  };
  OwnerNeeds needs;
  needs.durability = durability;
  needs.writer = true;
  ZARN_ASSIGN_OR_RETURN(SharedTable table, acquire_table_owner(path, needs, open_loaded));
  const bool has_log = pending_delta_file_exists(path);
  // An object whose rows were never brought into memory is not the one to
  // write through.
  const bool loaded = !(table->buffer_is_empty() && table->file_object().total_row_count() != 0);
  if (!has_log && loaded && describes_table_files(*table)) return table;
  // Rows waiting in the log are folded into the file by the owner, so that
  // the object opened below holds every row in memory.
  if (has_log) ZARN_TRY(merge_delta_file(table->file_object()));
  const uint64_t epoch = table_epoch(path);
  ZARN_ASSIGN_OR_RETURN(table, open_loaded());
  install_table_owner(path, table);
  note_metadata(engine, key, path, *table, epoch);
  return table;
}

Result<SharedTable> open_table_for_write(const std::filesystem::path& path, Durability durability) {
  StorageEngine& engine = StorageEngine::get();
  if (is_memory_table_path(path)) return memory_table_or_create(engine, path, durability);
  OwnerNeeds needs;
  needs.durability = durability;
  needs.writer = true;
  return acquire_table_owner(path, needs, [&] {
    return open_with_retries([&]() -> Result<SharedTable> {
      // A table the catalog lists whose file was never written gets it with
      // its declared columns: a file created without them would take its
      // columns from the first rows stored (their kinds, not the declared
      // ones), or keep none at all when the writer dies before its save.
      if (!file_status_ok(path)) return resolve_table_schema(path, durability);
      ZARN_ASSIGN_OR_RETURN(std::shared_ptr<OnDemandStorage> file,
                            OnDemandStorage::open_or_create(path.string(), durability));
      const uint64_t rows = file->active_count();
      return new_table_storage(std::move(file), rows);
    });
  });
}

SharedTable current_writer(const std::filesystem::path& path) { return current_table_owner(path); }

Result<SharedTable> open_table_shared(const std::filesystem::path& path, Durability durability) {
  if (SharedTable table = in_memory_table_get(path)) return table;
  OwnerNeeds needs;
  needs.durability = durability;
  return acquire_table_owner(path, needs, [&] { return open_table_storage(path.string(), durability); });
}

Result<SharedTable> open_or_register_table(const std::filesystem::path& path, Durability durability) {
  if (SharedTable table = in_memory_table_get(path)) return table;
  if (is_memory_table_path(path)) {
    ZARN_TRY(create_table_storage_registered(path, durability));
    return open_table_cached(path);
  }
  OwnerNeeds needs;
  needs.durability = durability;
  return acquire_table_owner(path, needs, [&] { return resolve_table_schema(path, durability); });
}

Status create_table_storage_registered(const std::filesystem::path& path, Durability durability) {
  EpochDeferralGuard scope = defer_epoch_bumps(path);
  ZARN_ASSIGN_OR_RETURN(SharedTable table, create_table_storage(path.string(), durability, {}));
  // The file is new: an owner of the one it replaced describes nothing.
  forget_table_owner(path);
  if (is_memory_table_path(path)) {
    StorageEngine& engine = StorageEngine::get();
    SharedTable replaced;
    std::unique_lock lock(engine.memory_tables.lock);
    SharedTable& slot = engine.memory_tables.entries[path_key(path)];
    replaced = std::move(slot);
    slot = std::move(table);
  }
  mark_epoch_dirty(path);
  return ok_status();
}

Result<uint64_t> table_row_count(const std::filesystem::path& path) {
  ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_cached(path));
  return table->active_row_count();
}

SharedTable in_memory_table_get(const std::filesystem::path& path) {
  return memory_table(StorageEngine::get(), path_key(path));
}

bool table_exists(const std::filesystem::path& path) {
  return file_status_ok(path) || in_memory_table_get(path) != nullptr;
}

bool pending_delta_file_exists(const std::filesystem::path& path) {
  return file_status_ok(delta_file_path(path.string()));
}

bool is_current_format_file(const std::filesystem::path& path) {
  if (is_memory_table_path(path)) return false;
  // O_NONBLOCK: a FIFO at the path answers at once (and reads as no table).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<uint8_t, 12> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  return got == static_cast<ssize_t>(head.size()) && load_le<uint32_t>(head.data() + 8) > 3;
}

void invalidate_engine_caches(const std::filesystem::path& path) {
  StorageEngine& engine = StorageEngine::get();
  const std::string key = path_key(path);
  erase_entry(engine.metadata_cache, key);
  retire_table_owner(path);
}

void invalidate_read_caches(const std::filesystem::path& path) {
  StorageEngine& engine = StorageEngine::get();
  const std::string key = path_key(path);
  erase_entry(engine.metadata_cache, key);
}

bool forget_table(const std::filesystem::path& path) {
  StorageEngine& engine = StorageEngine::get();
  erase_entry(engine.metadata_cache, path_key(path));
  forget_table_owner(path);
  // A delete staged for the dropped table must not land on a table created
  // later at the same path.
  discard_staged_patches_under(path);
  SharedTable removed;
  std::unique_lock lock(engine.memory_tables.lock);
  auto it = engine.memory_tables.entries.find(path_key(path));
  if (it == engine.memory_tables.entries.end()) return false;
  removed = std::move(it->second);
  engine.memory_tables.entries.erase(it);
  return true;
}

namespace {

void evict_cached_under(const std::filesystem::path& directory) {
  StorageEngine& engine = StorageEngine::get();
  erase_under(engine.metadata_cache, directory);
  forget_table_owners_under(directory);
}

}  // namespace

void evict_engine_directory(const std::filesystem::path& directory) {
  evict_cached_under(directory);
  // The database is being dropped: a delete staged for one of its tables
  // must not land on a table created later at the same path.
  discard_staged_patches_under(directory);
}

void release_closed_directory(const std::filesystem::path& directory) {
  erase_under(StorageEngine::get().metadata_cache, directory);
  retire_table_owners_under(directory);
}

void engine_close_directory(const std::filesystem::path& directory) {
  evict_cached_under(directory);
  erase_under(StorageEngine::get().memory_tables, directory);
}

}  // namespace zarn::storage

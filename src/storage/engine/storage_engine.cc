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
#include "storage/file/log/row_log_fold.h"
#include "storage/file/write/save_flush.h"
#include "storage/durability/path_registry.h"
#include "storage/engine/schema_resolution.h"
#include "storage/catalog/table_catalog.h"
#include "storage/index/index_rows.h"

namespace zarn::storage {

namespace {

Lazy<StorageEngine> g_engine;

uint64_t monotonic_tick() {
  return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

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

// Runs under the write lock of the snapshot cache: leaves room for one more
// entry by removing the least recently used ones.
void evict_lru_snapshots(StorageEngine::PathMap<StorageEngine::SnapshotEntry>& cache) {
  while (cache.entries.size() >= StorageEngine::kMaxSnapshots) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    cache.entries.erase(oldest);
  }
}

// Enters a freshly opened object in the snapshot and metadata caches, under
// the counter read before the open began.
void cache_opened(StorageEngine& engine, const std::string& key, const std::filesystem::path& path,
                  const SharedTable& table, uint64_t epoch) {
  const FileTime mtime = file_modification_time(path);
  {
    std::unique_lock lock(engine.snapshot_cache.lock);
    evict_lru_snapshots(engine.snapshot_cache);
    engine.snapshot_cache.entries[key] = {mtime, monotonic_tick(), table, epoch};
  }
  TableMetadata metadata;
  metadata.mtime = mtime;
  for (const auto& column : table->column_schema()) metadata.columns.insert(column.first);
  metadata.row_count = table->cached_row_count();
  metadata.epoch = epoch;
  metadata.has_footer = table->file_object().footer_offset.load() != 0;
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
  if (t.is_memory || is_memory_table_path(t.path)) return true;
  if (!describes_current_file(t)) return false;
  const std::string log = delta_file_path(t.path);
  if (!file_status_ok(log)) return true;
  Result<uint64_t> logged = delta_meta_max_id(log);
  return logged.ok() && *logged < t.next_id.load();
}

// A cached read-side object when its counter is `epoch`, its file not newer
// than `mtime` (when given) and `usable` accepts it.
template <class Usable>
SharedTable snapshot_hit(StorageEngine& engine, const std::string& key, uint64_t epoch,
                         const std::optional<FileTime>& mtime, Usable usable) {
  std::unique_lock lock(engine.snapshot_cache.lock);
  auto it = engine.snapshot_cache.entries.find(key);
  if (it == engine.snapshot_cache.entries.end()) return nullptr;
  StorageEngine::SnapshotEntry& entry = it->second;
  if (entry.epoch != epoch) return nullptr;
  if (mtime && !entry.mtime.not_older_than(*mtime)) return nullptr;
  if (!usable(*entry.storage)) return nullptr;
  entry.last_used = monotonic_tick();
  return entry.storage;
}

// The kept write-side object while the table's counter is the one it was
// stamped with: every write, of any object or process, moves the counter
// before it releases the table's lock, so an unchanged counter means no
// other object has written since.
SharedTable writer_hit(StorageEngine& engine, const std::string& key, uint64_t epoch) {
  std::shared_lock lock(engine.writers.lock);
  auto it = engine.writers.entries.find(key);
  if (it == engine.writers.entries.end() || it->second.epoch != epoch) return nullptr;
  return it->second.storage;
}

void cache_writer(StorageEngine& engine, const std::string& key, const SharedTable& table, uint64_t epoch) {
  std::unique_lock lock(engine.writers.lock);
  auto existing = engine.writers.entries.find(key);
  if (existing == engine.writers.entries.end() && engine.writers.entries.size() >= StorageEngine::kMaxWriters) {
    engine.writers.entries.erase(engine.writers.entries.begin());
  }
  engine.writers.entries[key] = {table, epoch};
}

}  // namespace

StorageEngine& StorageEngine::get() {
  // Memory tables live here: index rebuilds reach them through the lookup.
  static const bool registered = (set_memory_table_lookup(&in_memory_table_get), true);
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
  const std::string key = path_key(path);
  if (SharedTable table = memory_table(engine, key)) return table;
  const uint64_t epoch = table_epoch(path);
  const FileTime mtime = file_modification_time(path);
  auto any = [](const TableStorage&) { return true; };
  if (SharedTable hit = snapshot_hit(engine, key, epoch, mtime, any)) return hit;
  ZARN_ASSIGN_OR_RETURN(SharedTable table, open_with_retries([&]() -> Result<SharedTable> {
                          if (file_status_ok(path)) return open_table_storage(path.string(), Durability::Fast);
                          ZARN_ASSIGN_OR_RETURN(bool listed, table_in_catalog(path));
                          if (!listed) return not_found("table '{}' does not exist", path.string());
                          return resolve_table_schema(path, Durability::Fast);
                        }));
  // The open itself may wait for the table's lock (re-creating a missing
  // file), so it runs outside the open lock; two threads that missed together
  // still keep the one object the first of them entered.
  std::unique_lock open_lock(engine.open_mutex);
  if (SharedTable hit = snapshot_hit(engine, key, epoch, mtime, any)) return hit;
  cache_opened(engine, key, path, table, epoch);
  return table;
}

Result<SharedTable> open_table_for_read(const std::filesystem::path& path, Durability durability) {
  StorageEngine& engine = StorageEngine::get();
  const std::string key = path_key(path);
  if (is_memory_table_path(path)) return memory_table_or_create(engine, path, durability);
  const uint64_t epoch = table_epoch(path);
  const bool has_log = pending_delta_file_exists(path);
  const FileTime mtime = file_modification_time(path);

  if (has_log) {
    // Rows waiting in the log are folded into the file first, so the object
    // opened below holds every row in memory.
    ZARN_ASSIGN_OR_RETURN(SharedTable folding, open_table_storage_create_missing(path.string()));
    ZARN_TRY(merge_delta_file(folding->file_object()));
    erase_entry(engine.snapshot_cache, key);
    erase_entry(engine.metadata_cache, key);
  }
  // An object whose rows were never brought into memory is not the one to
  // write through.
  auto loaded = [](TableStorage& t) {
    return !(t.buffer_is_empty() && t.file_object().total_row_count() != 0) && describes_table_files(t);
  };
  if (!has_log) {
    if (SharedTable hit = snapshot_hit(engine, key, epoch, mtime, loaded)) return hit;
  }

  SharedTable table;
  {
    std::unique_lock open_lock(engine.open_mutex);
    // Another thread may have opened it meanwhile.
    if (SharedTable hit = snapshot_hit(engine, key, table_epoch(path), std::nullopt, loaded)) return hit;
    ZARN_ASSIGN_OR_RETURN(table, open_with_retries([&]() -> Result<SharedTable> {
                            if (!file_status_ok(path)) return resolve_table_schema(path, durability);
                            return open_or_create_table_storage(path.string(), durability);
                          }));
    cache_opened(engine, key, path, table, epoch);
  }
  return table;
}

Result<SharedTable> open_table_for_write(const std::filesystem::path& path, Durability durability) {
  StorageEngine& engine = StorageEngine::get();
  const std::string key = path_key(path);
  if (is_memory_table_path(path)) return memory_table_or_create(engine, path, durability);
  const uint64_t epoch = table_epoch(path);
  if (SharedTable hit = writer_hit(engine, key, epoch)) return hit;

  SharedTable table;
  {
    std::unique_lock open_lock(engine.open_mutex);
    if (SharedTable hit = writer_hit(engine, key, epoch)) return hit;
    ZARN_ASSIGN_OR_RETURN(table, open_with_retries([&]() -> Result<SharedTable> {
                            ZARN_ASSIGN_OR_RETURN(std::shared_ptr<OnDemandStorage> file,
                                                  OnDemandStorage::open_or_create(path.string(), durability));
                            const uint64_t rows = file->active_count.load();
                            return new_table_storage(std::move(file), rows);
                          }));
    // Entered before the open lock goes, so that two threads never keep two
    // objects of one table.
    cache_writer(engine, key, table, epoch);
  }
  return table;
}

SharedTable current_writer(const std::filesystem::path& path) {
  return writer_hit(StorageEngine::get(), path_key(path), table_epoch(path));
}

Result<SharedTable> open_table_shared(const std::filesystem::path& path, Durability durability) {
  if (SharedTable table = in_memory_table_get(path)) return table;
  return open_table_storage(path.string(), durability);
}

Result<SharedTable> open_or_register_table(const std::filesystem::path& path, Durability durability) {
  if (SharedTable table = in_memory_table_get(path)) return table;
  if (is_memory_table_path(path)) {
    ZARN_TRY(create_table_storage_registered(path, durability));
    return open_table_cached(path);
  }
  return resolve_table_schema(path, durability);
}

Status create_table_storage_registered(const std::filesystem::path& path, Durability durability) {
  EpochDeferralGuard scope = defer_epoch_bumps(path);
  ZARN_ASSIGN_OR_RETURN(SharedTable table, create_table_storage(path.string(), durability, {}));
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<uint8_t, 12> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  return got == static_cast<ssize_t>(head.size()) && load_le<uint32_t>(head.data() + 8) > 3;
}

void invalidate_engine_caches(const std::filesystem::path& path) {
  StorageEngine& engine = StorageEngine::get();
  const std::string key = path_key(path);
  erase_entry(engine.snapshot_cache, key);
  erase_entry(engine.writers, key);
  erase_entry(engine.metadata_cache, key);
}

void invalidate_read_caches(const std::filesystem::path& path) {
  StorageEngine& engine = StorageEngine::get();
  const std::string key = path_key(path);
  erase_entry(engine.snapshot_cache, key);
  erase_entry(engine.metadata_cache, key);
}

bool forget_table(const std::filesystem::path& path) {
  StorageEngine& engine = StorageEngine::get();
  invalidate_engine_caches(path);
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
  erase_under(engine.snapshot_cache, directory);
  erase_under(engine.metadata_cache, directory);
  erase_under(engine.writers, directory);
}

}  // namespace

void evict_engine_directory(const std::filesystem::path& directory) {
  evict_cached_under(directory);
  // The database is being dropped: a delete staged for one of its tables
  // must not land on a table created later at the same path.
  discard_staged_patches_under(directory);
}

void engine_close_directory(const std::filesystem::path& directory) {
  evict_cached_under(directory);
  erase_under(StorageEngine::get().memory_tables, directory);
}

}  // namespace zarn::storage

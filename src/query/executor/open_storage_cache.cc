/*
 * Finds or opens the table object of a path and records when each path was last used. The objects
 * come from the storage engine's owner registry; the shards here hold only a path key and a tick.
 * A lookup tries the in-memory tables first, then asks the registry, handing it a callback that
 * opens the file, and notes the use once that succeeds. Evicting one path also retires its owner,
 * while trimming for size drops only the records.
 */
#include "query/executor/open_storage_cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/schema_resolution.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_owner_registry.h"

namespace zarn::query {

namespace {

constexpr size_t kCacheBound = 64;
constexpr size_t kKeptAfterEviction = 63;

struct Shard {
  // Held shared to find a key or store its tick, exclusively to add or erase a key.
  std::shared_mutex lock;
  // By path key: the monotonic tick of the last use.
  std::unordered_map<std::string, std::shared_ptr<std::atomic<uint64_t>>> entries;
};

struct OpenStorageCache {
  std::array<Shard, 16> shards;
  Shard& shard_for(const std::string& key) { return shards[std::hash<std::string>{}(key) % shards.size()]; }
};

Lazy<OpenStorageCache> g_cache;

// The steady clock never runs backwards, so ticks order uses correctly even if the system time is
// changed.
uint64_t tick() { return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()); }

void note_use(const std::filesystem::path& path) {
  const std::string key = storage::path_key(path);
  Shard& shard = g_cache->shard_for(key);
  {
    // The tick is atomic, so a known key is updated under the shared lock and threads using the
    // same table do not block one another.
    std::shared_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
      it->second->store(tick());
      return;
    }
  }
  // No shard lock may be held here, since counting and evicting lock every shard in turn, this one
  // included.
  if (open_storage_cache_size() >= kCacheBound) evict_storage_cache_overflow();
  std::unique_lock lock(shard.lock);
  // Another thread may have added the key between the two locks; its slot is then kept and only
  // the tick is updated.
  auto& slot = shard.entries[key];
  if (!slot) slot = std::make_shared<std::atomic<uint64_t>>(0);
  slot->store(tick());
}

bool recorded(const std::filesystem::path& path) {
  const std::string key = storage::path_key(path);
  Shard& shard = g_cache->shard_for(key);
  std::shared_lock lock(shard.lock);
  return shard.entries.contains(key);
}

// Opens the table file read-only, creating it first from the registry when it
// is missing and the catalog lists the table.
Result<storage::OpenFile> open_table_file(const std::filesystem::path& path) {
  auto failed = [&](const Error& e) {
    return Error::make(e.kind, "failed to open table '{}': {}", path.string(), e.message);
  };
  auto file = storage::OpenFile::open_read_only(path.string());
  if (file.ok()) return file;
  // Only a missing file leads to the catalog. Other errors are returned at once, with their kind
  // kept and the path added to the message.
  if (file.error().kind != ErrorKind::NotFound) return failed(file.error());
  ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_in_catalog(path));
  // Reports the first open's NotFound, since the catalog has no table to create the file from.
  if (!listed) return failed(file.error());
  ZARN_TRY(storage::open_catalog_table(path, storage::Durability::Fast));
  auto reopened = storage::OpenFile::open_read_only(path.string());
  if (!reopened.ok()) return failed(reopened.error());
  return reopened;
}

}  // namespace

Result<std::shared_ptr<TableStorage>> get_or_open_table_storage(const std::filesystem::path& path) {
  if (auto table = storage::in_memory_table_get(path)) return table;
  storage::OwnerNeeds needs;
  needs.check_file_time = true;
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<TableStorage> table,
                        storage::acquire_table_owner(path, needs, [&]() -> Result<std::shared_ptr<TableStorage>> {
                          ZARN_ASSIGN_OR_RETURN(storage::OpenFile file, open_table_file(path));
                          return storage::open_table_storage_from_fd(path.string(), std::move(file));
                        }));
  // Reached only on success, so a failed open leaves no record.
  note_use(path);
  return table;
}

std::shared_ptr<TableStorage> cached_table_storage(const std::filesystem::path& path) {
  if (!recorded(path)) return nullptr;
  auto table = storage::entered_table_owner(path);
  return table && storage::holds_unwritten_changes(*table) ? table : nullptr;
}

void evict_table_storage(const std::filesystem::path& path) {
  const std::string key = storage::path_key(path);
  {
    // The inner block releases the shard lock before the registry is called.
    Shard& shard = g_cache->shard_for(key);
    std::unique_lock lock(shard.lock);
    shard.entries.erase(key);
  }
  storage::retire_table_owner(path);
}

size_t open_storage_cache_size() {
  size_t count = 0;
  // Shards are counted one at a time, so the total can be out of date while other threads add or
  // erase keys.
  for (Shard& shard : g_cache->shards) {
    std::shared_lock lock(shard.lock);
    count += shard.entries.size();
  }
  return count;
}

void evict_storage_cache_overflow() {
  if (open_storage_cache_size() <= kCacheBound) return;
  std::vector<std::pair<uint64_t, std::string>> by_use;
  for (Shard& shard : g_cache->shards) {
    std::shared_lock lock(shard.lock);
    for (const auto& [key, last_use] : shard.entries) by_use.emplace_back(last_use->load(), key);
  }
  std::sort(by_use.begin(), by_use.end());
  // With 65 records, the 2 with the oldest ticks go. The comparison prevents the subtraction from
  // wrapping if other threads erased records after the count above.
  const size_t remove = by_use.size() > kKeptAfterEviction ? by_use.size() - kKeptAfterEviction : 0;
  for (size_t i = 0; i < remove; ++i) {
    const std::string& key = by_use[i].second;
    Shard& shard = g_cache->shard_for(key);
    std::unique_lock lock(shard.lock);
    shard.entries.erase(key);
  }
}

void register_executor_storage(const std::filesystem::path& path, std::shared_ptr<TableStorage> table) {
  // An in-memory table is not offered to the registry, but its use is noted all the same.
  if (!storage::is_memory_table_path(path)) storage::offer_table_owner(path, std::move(table));
  note_use(path);
}

}  // namespace zarn::query

/*
 * Hands out table objects by path and remembers which file tables were used and when, in 16
 * separately locked shards of path key to last-use tick. The objects themselves come from the
 * storage layer; a shard holds only the tick. Opening or registering a table goes through
 * note_use, which stamps the tick and may first drop the oldest records.
 */
#include "query/executor/core/open_storage_cache.h"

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
#include "storage/api/change_marks.h"
#include "storage/api/owners.h"

namespace zarn::query {

namespace {

constexpr size_t kCacheBound = 64;
constexpr size_t kKeptAfterEviction = 63;

struct Shard {
  std::shared_mutex lock;
  // By path key: the monotonic tick of the last use.
  std::unordered_map<std::string, std::shared_ptr<std::atomic<uint64_t>>> entries;
};

struct OpenStorageCache {
  std::array<Shard, 16> shards;
  Shard& shard_for(const std::string& key) { return shards[std::hash<std::string>{}(key) % shards.size()]; }
};

Lazy<OpenStorageCache> g_cache;

uint64_t tick() { return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()); }

void note_use(const std::filesystem::path& path) {
  const std::string key = storage::table_path_key(path);
  Shard& shard = g_cache->shard_for(key);
  {
    // A shared lock is enough to restamp a known table: the map does not change and the tick is
    // atomic.
    std::shared_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
      it->second->store(tick());
      return;
    }
  }
  // Runs before the exclusive lock is taken, because counting and evicting lock the shards in
  // turn, this one included, and a thread must not lock a shared_mutex it already holds.
  if (open_storage_cache_size() >= kCacheBound) evict_storage_cache_overflow();
  std::unique_lock lock(shard.lock);
  auto& slot = shard.entries[key];
  // Another thread may have added the key between the two locks; its counter is then kept and
  // restamped.
  if (!slot) slot = std::make_shared<std::atomic<uint64_t>>(0);
  slot->store(tick());
}

bool recorded(const std::filesystem::path& path) {
  const std::string key = storage::table_path_key(path);
  Shard& shard = g_cache->shard_for(key);
  std::shared_lock lock(shard.lock);
  return shard.entries.contains(key);
}

}  // namespace

Result<std::shared_ptr<TableStorage>> get_or_open_table_storage(const std::filesystem::path& path) {
  // In-memory tables return here and are not recorded.
  if (auto table = storage::memory_table_at(path)) return table;
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<TableStorage> table, storage::acquire_file_table(path));
  note_use(path);
  return table;
}

std::shared_ptr<TableStorage> cached_table_storage(const std::filesystem::path& path) {
  if (!recorded(path)) return nullptr;
  return storage::owner_with_unwritten_changes(path);
}

void evict_table_storage(const std::filesystem::path& path) {
  const std::string key = storage::table_path_key(path);
  {
    // The lock ends with this block, so it is not held during the call into the storage layer.
    Shard& shard = g_cache->shard_for(key);
    std::unique_lock lock(shard.lock);
    shard.entries.erase(key);
  }
  storage::retire_table_object(path);
}

size_t open_storage_cache_size() {
  size_t count = 0;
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
  // Pairs compare by tick first, so the least recently used come first. With 65 records, 65 - 63 =
  // 2 are erased.
  std::sort(by_use.begin(), by_use.end());
  const size_t remove = by_use.size() > kKeptAfterEviction ? by_use.size() - kKeptAfterEviction : 0;
  for (size_t i = 0; i < remove; ++i) {
    const std::string& key = by_use[i].second;
    Shard& shard = g_cache->shard_for(key);
    std::unique_lock lock(shard.lock);
    shard.entries.erase(key);
  }
}

void register_executor_storage(const std::filesystem::path& path, std::shared_ptr<TableStorage> table) {
  if (!storage::is_memory_table_path(path)) storage::offer_table_object(path, std::move(table));
  note_use(path);
}

}  // namespace zarn::query

#include "query/executor/open_storage_cache.h"

#include <sys/stat.h>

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
#include "storage/engine/storage_engine.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/open_table_cache.h"
#include "storage/durability/path_registry.h"
#include "storage/engine/schema_resolution.h"
#include "storage/catalog/table_catalog.h"

namespace zarn::query {

namespace {

constexpr size_t kCacheBound = 64;
constexpr size_t kKeptAfterEviction = 63;
constexpr uint64_t kRevalidateAfterNs = 500'000'000;

struct Entry {
  Fingerprint fingerprint;
  std::shared_ptr<TableStorage> storage;
  uint64_t epoch = 0;
  std::shared_ptr<std::atomic<uint64_t>> last_use;
};

struct Shard {
  std::shared_mutex lock;
  std::unordered_map<std::string, Entry> entries;  // by path key
};

struct OpenStorageCache {
  std::array<Shard, 16> shards;
  Shard& shard_for(const std::string& key) { return shards[std::hash<std::string>{}(key) % shards.size()]; }
};

Lazy<OpenStorageCache> g_cache;

// Nanoseconds since the Unix epoch; 0 before it.
uint64_t now_ns() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

Fingerprint fingerprint_of(const struct stat& sb) {
  return {static_cast<int64_t>(sb.st_mtim.tv_sec), static_cast<uint32_t>(sb.st_mtim.tv_nsec)};
}

Fingerprint stat_fingerprint(const std::string& path, bool* exists = nullptr) {
  struct stat sb {};
  const bool found = ::stat(path.c_str(), &sb) == 0;
  if (exists) *exists = found;
  return found ? fingerprint_of(sb) : Fingerprint{};
}

std::string delta_path_of(const std::filesystem::path& path) { return path.string() + ".delta"; }

Entry make_entry(Fingerprint fingerprint, std::shared_ptr<TableStorage> storage, uint64_t epoch) {
  return {fingerprint, std::move(storage), epoch, std::make_shared<std::atomic<uint64_t>>(now_ns())};
}

// Opens the table file read-only, creating it first from the registry when it
// is missing and the catalog lists the table.
Result<storage::OpenFile> open_table_file(const std::filesystem::path& path) {
  auto failed = [&](const Error& e) {
    return Error::make(e.kind, "failed to open table '{}': {}", path.string(), e.message);
  };
  auto file = storage::OpenFile::open_read_only(path.string());
  if (file.ok()) return file;
  if (file.error().kind != ErrorKind::NotFound) return failed(file.error());
  ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_in_catalog(path));
  if (!listed) return failed(file.error());
  ZARN_TRY(storage::open_catalog_table(path, storage::Durability::Fast));
  auto reopened = storage::OpenFile::open_read_only(path.string());
  if (!reopened.ok()) return failed(reopened.error());
  return reopened;
}

}  // namespace

Fingerprint table_file_fingerprint(const std::filesystem::path& path) {
  return std::max(stat_fingerprint(path.string()), stat_fingerprint(delta_path_of(path)));
}

Result<std::shared_ptr<TableStorage>> get_or_open_table_storage(const std::filesystem::path& path) {
  if (auto table = storage::in_memory_table_get(path)) return table;
  const uint64_t epoch = storage::table_epoch(path);
  bool has_log = false;
  const Fingerprint log_time = stat_fingerprint(delta_path_of(path), &has_log);
  const std::string key = storage::path_key(path);
  Shard& shard = g_cache->shard_for(key);
  {
    std::shared_ptr<TableStorage> kept;
    {
      std::shared_lock lock(shard.lock);
      auto it = shard.entries.find(key);
      if (it != shard.entries.end()) {
        const Entry& entry = it->second;
        if (entry.epoch == epoch && !has_log) {
          const uint64_t now = now_ns();
          if (now == 0 || now - entry.last_use->load() < kRevalidateAfterNs) {
            entry.last_use->store(now);
            return entry.storage;
          }
        } else if (entry.epoch != epoch && storage::holds_unwritten_changes(*entry.storage)) {
          kept = entry.storage;
        }
      }
    }
    if (kept) {
      // Changes it still holds must not be lost by reopening.
      refresh_storage_fingerprint(path);
      return kept;
    }
  }

  ZARN_ASSIGN_OR_RETURN(storage::OpenFile file, open_table_file(path));
  struct stat sb {};
  const Fingerprint file_time = ::fstat(file.fd(), &sb) == 0 ? fingerprint_of(sb) : Fingerprint{};
  const Fingerprint fingerprint = std::max(file_time, log_time);
  {
    std::shared_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && it->second.epoch == epoch && it->second.fingerprint >= fingerprint) {
      it->second.last_use->store(now_ns());
      return it->second.storage;
    }
  }
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<TableStorage> table,
                        storage::open_table_storage_from_fd(path.string(), std::move(file)));
  {
    Entry replaced;
    std::unique_lock lock(shard.lock);
    Entry& slot = shard.entries[key];
    replaced = std::exchange(slot, make_entry(fingerprint, table, epoch));
  }
  if (open_storage_cache_size() >= kCacheBound) evict_storage_cache_overflow();
  return table;
}

std::shared_ptr<TableStorage> cached_table_storage(const std::filesystem::path& path) {
  const std::string key = storage::path_key(path);
  Shard& shard = g_cache->shard_for(key);
  std::shared_ptr<TableStorage> table;
  {
    std::shared_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return nullptr;
    table = it->second.storage;
  }
  return storage::holds_unwritten_changes(*table) ? table : nullptr;
}

void evict_table_storage(const std::filesystem::path& path) {
  const std::string key = storage::path_key(path);
  Shard& shard = g_cache->shard_for(key);
  Entry removed;
  std::unique_lock lock(shard.lock);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return;
  removed = std::move(it->second);
  shard.entries.erase(it);
}

void refresh_storage_fingerprint(const std::filesystem::path& path) {
  const Fingerprint fingerprint = table_file_fingerprint(path);
  const uint64_t epoch = storage::table_epoch(path);
  const std::string key = storage::path_key(path);
  Shard& shard = g_cache->shard_for(key);
  std::unique_lock lock(shard.lock);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end()) return;
  it->second.fingerprint = fingerprint;
  it->second.epoch = epoch;
  it->second.last_use->store(now_ns());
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
    for (const auto& [key, entry] : shard.entries) by_use.emplace_back(entry.last_use->load(), key);
  }
  std::sort(by_use.begin(), by_use.end());
  const size_t remove = by_use.size() > kKeptAfterEviction ? by_use.size() - kKeptAfterEviction : 0;
  for (size_t i = 0; i < remove; ++i) {
    const std::string& key = by_use[i].second;
    Shard& shard = g_cache->shard_for(key);
    Entry removed;
    std::unique_lock lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) continue;
    removed = std::move(it->second);
    shard.entries.erase(it);
  }
}

void register_executor_storage(const std::filesystem::path& path, std::shared_ptr<TableStorage> table) {
  if (open_storage_cache_size() >= kCacheBound) evict_storage_cache_overflow();
  const Fingerprint fingerprint = table_file_fingerprint(path);
  const uint64_t epoch = storage::table_epoch(path);
  const std::string key = storage::path_key(path);
  Shard& shard = g_cache->shard_for(key);
  Entry replaced;
  std::unique_lock lock(shard.lock);
  Entry& slot = shard.entries[key];
  replaced = std::exchange(slot, make_entry(fingerprint, std::move(table), epoch));
}

}  // namespace zarn::query

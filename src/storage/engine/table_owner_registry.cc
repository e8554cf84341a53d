#include "storage/engine/table_owner_registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/registry.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/storage_engine.h"

namespace zarn::storage {

namespace {

using SharedTable = std::shared_ptr<TableStorage>;

struct Slot {
  SharedTable table;
  uint64_t epoch = 0;
  FileTime mtime;
  // Monotonic tick of the last request; shared so that readers under the
  // shard's shared lock may move it.
  std::shared_ptr<std::atomic<uint64_t>> last_used = std::make_shared<std::atomic<uint64_t>>(0);
  // False for an object a reader entered while a writer of this process was
  // inside: restamp_table_owner leaves it stale, until a writer takes it as
  // current (and so writes through it).
  // Shared so that a writer's hit under the shard's shared lock may set it.
  std::shared_ptr<std::atomic<bool>> writer_may_restamp = std::make_shared<std::atomic<bool>>(true);
};

struct Shard {
  mutable std::shared_mutex lock;
  std::unordered_map<std::string, Slot> slots;  // by path_key
};

struct Registry {
  std::array<Shard, 32> shards;
  std::atomic<size_t> count{0};
  Shard& shard_for(const std::string& key) { return shards[std::hash<std::string>{}(key) % shards.size()]; }

  // A table is open while someone besides this registry holds its owner,
  // or while its owner holds rows not yet written: the engine stays.
  bool engine_in_use() const {
    for (const Shard& shard : shards) {
      std::shared_lock lock(shard.lock);
      for (const auto& [key, slot] : shard.slots)
        if (slot.table && (slot.table.use_count() > 1 || holds_unwritten_changes(*slot.table))) return true;
    }
    return false;
  }
};

Lazy<Registry> g_registry;

uint64_t tick() { return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()); }

bool durability_fits(const TableStorage& table, const OwnerNeeds& needs) {
  return !needs.durability || table.file_object().durability() == *needs.durability;
}

// The slot's owner may be handed out as it is: stamped with the counter now
// and, when asked, not older than the file.
bool is_current(const Slot& slot, const std::filesystem::path& path, uint64_t epoch, const OwnerNeeds& needs) {
  if (!slot.table || slot.epoch != epoch || !durability_fits(*slot.table, needs)) return false;
  return !needs.check_file_time || slot.mtime.not_older_than(file_modification_time(path));
}

// Drops least recently used owners that hold nothing unwritten until the
// registry is within its bound. Called with no lock held; the dropped objects
// are released after the shard locks.
void trim_registry(Registry& registry) {
  if (registry.count.load() <= kMaxTableOwners) return;
  std::vector<std::pair<uint64_t, std::string>> by_use;
  for (Shard& shard : registry.shards) {
    std::shared_lock lock(shard.lock);
    for (const auto& [key, slot] : shard.slots) by_use.emplace_back(slot.last_used->load(), key);
  }
  std::sort(by_use.begin(), by_use.end());
  std::vector<SharedTable> dropped;
  for (const auto& [used, key] : by_use) {
    if (registry.count.load() <= kMaxTableOwners) break;
    Shard& shard = registry.shard_for(key);
    std::unique_lock lock(shard.lock);
    auto it = shard.slots.find(key);
    if (it == shard.slots.end() || it->second.last_used->load() != used) continue;
    if (it->second.table && holds_unwritten_changes(*it->second.table)) continue;
    dropped.push_back(std::move(it->second.table));
    shard.slots.erase(it);
    registry.count.fetch_sub(1);
  }
}

// Puts `table` in the slot of `key`, answering the object it replaces.
SharedTable enter(Registry& registry, Shard& shard, const std::string& key, SharedTable table, uint64_t epoch,
                  FileTime mtime) {
  auto [it, inserted] = shard.slots.try_emplace(key);
  if (inserted) registry.count.fetch_add(1);
  Slot& slot = it->second;
  SharedTable replaced = std::move(slot.table);
  slot.table = std::move(table);
  slot.epoch = epoch;
  slot.mtime = mtime;
  slot.writer_may_restamp->store(true);
  slot.last_used->store(tick());
  return replaced;
}

}  // namespace

SharedTable current_table_owner(const std::filesystem::path& path, const OwnerNeeds& needs) {
  Registry& registry = g_registry.get();
  const std::string key = path_key(path);
  const uint64_t epoch = table_epoch(path);
  Shard& shard = registry.shard_for(key);
  std::shared_lock lock(shard.lock);
  auto it = shard.slots.find(key);
  if (it == shard.slots.end() || !is_current(it->second, path, epoch, needs)) return nullptr;
  it->second.last_used->store(tick());
  if (needs.writer) it->second.writer_may_restamp->store(true);
  return it->second.table;
}

SharedTable entered_table_owner(const std::filesystem::path& path) {
  Registry& registry = g_registry.get();
  const std::string key = path_key(path);
  Shard& shard = registry.shard_for(key);
  std::shared_lock lock(shard.lock);
  auto it = shard.slots.find(key);
  return it == shard.slots.end() ? nullptr : it->second.table;
}

Result<SharedTable> acquire_table_owner(const std::filesystem::path& path, const OwnerNeeds& needs,
                                        const TableOpener& open) {
  if (SharedTable hit = current_table_owner(path, needs)) return hit;
  Registry& registry = g_registry.get();
  const std::string key = path_key(path);
  Shard& shard = registry.shard_for(key);
  const uint64_t epoch = table_epoch(path);
  {
    std::unique_lock lock(shard.lock);
    auto it = shard.slots.find(key);
    if (it != shard.slots.end() && it->second.table) {
      Slot& slot = it->second;
      if (is_current(slot, path, epoch, needs)) {
        if (needs.writer) slot.writer_may_restamp->store(true);
        return slot.table;
      }
      // Changes the files lack must not be lost by opening anew.
      if (holds_unwritten_changes(*slot.table)) {
        slot.epoch = epoch;
        slot.mtime = file_modification_time(path);
        slot.last_used->store(tick());
        return slot.table;
      }
    }
  }

  const FileTime mtime = file_modification_time(path);
  ZARN_ASSIGN_OR_RETURN(SharedTable opened, open());

  // A writer of this process inside the path's write lock may be writing
  // into the entered owner: it is swapped only by that writer (which holds
  // the file lock) or while the write lock can be had.
  std::unique_lock<std::shared_mutex> no_writer(table_write_lock(path), std::defer_lock);
  const bool may_swap = needs.writer || thread_holds_table_lock(path) || no_writer.try_lock();
  SharedTable replaced;
  {
    std::unique_lock lock(shard.lock);
    auto it = shard.slots.find(key);
    if (it != shard.slots.end() && it->second.table) {
      Slot& slot = it->second;
      // Another thread entered an owner meanwhile, or the one there must stay.
      if (is_current(slot, path, table_epoch(path), needs) || holds_unwritten_changes(*slot.table) || !may_swap) {
        slot.last_used->store(tick());
        if (needs.writer) slot.writer_may_restamp->store(true);
        return slot.table;
      }
    }
    replaced = enter(registry, shard, key, opened, epoch, mtime);
    // A writer inside may be writing through an owner retired meanwhile:
    // this object may have been opened before that write, so the writer's
    // restamp must not vouch for it.
    shard.slots[key].writer_may_restamp->store(may_swap);
  }
  if (no_writer.owns_lock()) no_writer.unlock();
  replaced.reset();
  trim_registry(registry);
  return opened;
}

namespace {

// Enters `table` stamped with the counter and file time now: always when
// `force`, else only over no owner or a stale one holding nothing unwritten.
// Answers the owner after the call.
SharedTable put(const std::filesystem::path& path, SharedTable table, bool force) {
  Registry& registry = g_registry.get();
  const std::string key = path_key(path);
  Shard& shard = registry.shard_for(key);
  const uint64_t epoch = table_epoch(path);
  const FileTime mtime = file_modification_time(path);
  SharedTable replaced;
  {
    std::unique_lock lock(shard.lock);
    auto it = shard.slots.find(key);
    if (!force && it != shard.slots.end() && it->second.table) {
      Slot& slot = it->second;
      if (slot.epoch == epoch || holds_unwritten_changes(*slot.table)) return slot.table;
    }
    replaced = enter(registry, shard, key, table, epoch, mtime);
  }
  replaced.reset();
  trim_registry(registry);
  return table;
}

// Removes the owner, unless `keep_unwritten` and it holds unwritten changes.
void drop(const std::filesystem::path& path, bool keep_unwritten) {
  Registry& registry = g_registry.get();
  const std::string key = path_key(path);
  Shard& shard = registry.shard_for(key);
  SharedTable dropped;
  std::unique_lock lock(shard.lock);
  auto it = shard.slots.find(key);
  if (it == shard.slots.end()) return;
  if (keep_unwritten && it->second.table && holds_unwritten_changes(*it->second.table)) return;
  dropped = std::move(it->second.table);
  shard.slots.erase(it);
  registry.count.fetch_sub(1);
  lock.unlock();
}

}  // namespace

void install_table_owner(const std::filesystem::path& path, SharedTable table) { put(path, std::move(table), true); }

SharedTable offer_table_owner(const std::filesystem::path& path, SharedTable table) {
  return put(path, std::move(table), false);
}

namespace {

void restamp(const std::filesystem::path& path, bool file_written) {
  Registry& registry = g_registry.get();
  const std::string key = path_key(path);
  Shard& shard = registry.shard_for(key);
  const uint64_t epoch = table_epoch(path);
  const std::optional<FileTime> mtime =
      file_written ? std::optional<FileTime>(file_modification_time(path)) : std::nullopt;
  std::unique_lock lock(shard.lock);
  auto it = shard.slots.find(key);
  if (it == shard.slots.end() || !it->second.table || !it->second.writer_may_restamp->load()) return;
  it->second.epoch = epoch;
  if (mtime) it->second.mtime = *mtime;
}

}  // namespace

void restamp_table_owner(const std::filesystem::path& path) { restamp(path, true); }

void restamp_table_owner_after_log_append(const std::filesystem::path& path) { restamp(path, false); }

void retire_table_owner(const std::filesystem::path& path) { drop(path, true); }

void forget_table_owner(const std::filesystem::path& path) { drop(path, false); }

namespace {

// Drops the owners under `directory`; with `keep_unwritten`, those holding changes not yet written stay.
void drop_table_owners_under(const std::filesystem::path& directory, bool keep_unwritten) {
  Registry& registry = g_registry.get();
  for (Shard& shard : registry.shards) {
    std::vector<SharedTable> dropped;  // released after the lock
    std::unique_lock lock(shard.lock);
    for (auto it = shard.slots.begin(); it != shard.slots.end();) {
      const bool kept = keep_unwritten && it->second.table && holds_unwritten_changes(*it->second.table);
      if (!kept && path_is_under(it->first, directory)) {
        dropped.push_back(std::move(it->second.table));
        it = shard.slots.erase(it);
        registry.count.fetch_sub(1);
      } else {
        ++it;
      }
    }
    lock.unlock();
  }
}

}  // namespace

void forget_table_owners_under(const std::filesystem::path& directory) { drop_table_owners_under(directory, false); }

void retire_table_owners_under(const std::filesystem::path& directory) { drop_table_owners_under(directory, true); }

size_t table_owner_count() { return g_registry.get().count.load(); }

}  // namespace zarn::storage

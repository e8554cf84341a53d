/*
 * Every table's cache registers itself with one process-wide budget, whose single lock guards all
 * their slots as well as the running totals. Inserting into one cache can therefore evict entries
 * of another. Lookups hand out copies that share the codes, so a reader keeps its codes after the
 * entry is evicted.
 */
#include "storage/table/group_code_cache.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_set>

#include "common/registry.h"

namespace zarn::storage {

namespace {

// An estimate from element counts: 1000 rows cost 2000 bytes as 16-bit codes and 3000 as wide
// ones.
uint64_t byte_size(const GroupCodes& g) {
  uint64_t bytes = sizeof(GroupCodes) + 2 * uint64_t{g.codes.size()} + 3 * uint64_t{g.wide_codes.size()} +
                   8 * uint64_t{g.numbers.size()};
  for (const std::string& v : g.values) bytes += sizeof(std::string) + v.size();
  return bytes;
}

}  // namespace

// The bound every table's group codes share, and the lock of their entries.
struct GroupCodeBudget {
  std::shared_mutex lock;
  std::unordered_set<GroupCodeCache*> caches;
  size_t entries = 0;
  uint64_t bytes = 0;
  uint64_t tick = 0;

  // The caller holds the lock exclusively. The slot's bytes must be read before the erase
  // invalidates the iterator.
  void remove(GroupCodeCache& cache, std::unordered_map<std::string, GroupCodeCache::Slot>::iterator it) {
    bytes -= std::min(bytes, it->second.bytes);
    --entries;
    cache.slots_.erase(it);
  }

  // Evicts the least recently used entries of every table while the bound
  // is exceeded, keeping at least one entry.
  void evict() {
    // A lone entry above kMaxBytes stays, so an oversized result can still be reused. The entry
    // just inserted has the highest tick and so goes last.
    while (entries > 1 && (entries > GroupCodeCache::kMaxEntries || bytes > GroupCodeCache::kMaxBytes)) {
      GroupCodeCache* owner = nullptr;
      std::unordered_map<std::string, GroupCodeCache::Slot>::iterator oldest;
      for (GroupCodeCache* cache : caches)
        for (auto it = cache->slots_.begin(); it != cache->slots_.end(); ++it)
          if (!owner || it->second.last_use < oldest->second.last_use) owner = cache, oldest = it;
      if (!owner) return;
      remove(*owner, oldest);
    }
  }
};

namespace {

Lazy<GroupCodeBudget> g_budget;

}  // namespace

GroupCodeCache::GroupCodeCache() {
  GroupCodeBudget& budget = g_budget.get();
  std::unique_lock write(budget.lock);
  budget.caches.insert(this);
}

// Gives back the entries and bytes and unregisters, so that evict never follows a pointer to a
// destroyed cache.
GroupCodeCache::~GroupCodeCache() {
  GroupCodeBudget& budget = g_budget.get();
  std::unique_lock write(budget.lock);
  while (!slots_.empty()) budget.remove(*this, slots_.begin());
  budget.caches.erase(this);
}

std::optional<GroupCodesEntry> GroupCodeCache::peek(const std::string& key) const {
  GroupCodeBudget& budget = g_budget.get();
  // A shared lock is enough because last_use is not changed; use() writes it and the tick, and so
  // locks exclusively.
  std::shared_lock read(budget.lock);
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  return it->second.entry;
}

std::optional<GroupCodesEntry> GroupCodeCache::use(const std::string& key) {
  GroupCodeBudget& budget = g_budget.get();
  std::unique_lock write(budget.lock);
  auto it = slots_.find(key);
  if (it == slots_.end()) return std::nullopt;
  it->second.last_use = ++budget.tick;
  return it->second.entry;
}

void GroupCodeCache::insert(const std::string& key, GroupCodesEntry entry) {
  // Sized before locking, so that walking the strings holds up no other table.
  const uint64_t bytes = entry.codes ? byte_size(*entry.codes) : 0;
  GroupCodeBudget& budget = g_budget.get();
  std::unique_lock write(budget.lock);
  auto [it, added] = slots_.try_emplace(key);
  if (added) ++budget.entries;
  Slot& slot = it->second;
  // Takes off the replaced entry's bytes, which are 0 for a new slot: replacing 500 bytes by 800
  // raises the total by 300.
  budget.bytes -= std::min(budget.bytes, slot.bytes);
  slot = Slot{std::move(entry), ++budget.tick, bytes};
  budget.bytes += bytes;
  budget.evict();
}

uint64_t GroupCodeCache::total_bytes() {
  GroupCodeBudget& budget = g_budget.get();
  std::shared_lock read(budget.lock);
  return budget.bytes;
}

}  // namespace zarn::storage

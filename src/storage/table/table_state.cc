#include "storage/table/table_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "common/registry.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"

namespace zarn::storage {

StampTime file_modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// One stat for the time and the identity: both describe the same file.
TableStamp current_table_stamp(const std::string& table_path) {
  TableStamp stamp;
  struct stat st;
  if (::stat(table_path.c_str(), &st) == 0) {
    stamp.modified = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    stamp.file = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  }
  stamp.epoch = table_epoch(table_path);
  return stamp;
}

size_t DerivedParts::next_kind() {
  static std::atomic<size_t> kinds{0};
  return kinds.fetch_add(1);
}

std::shared_ptr<DerivedParts> TableState::parts(const TableStamp& now) {
  {
    std::shared_lock read(lock_);
    if (parts_ && stamp_ == now) return parts_;
  }
  std::shared_ptr<DerivedParts> old;  // released after the lock
  std::unique_lock write(lock_);
  if (parts_ && stamp_ == now) return parts_;
  old = std::exchange(parts_, std::make_shared<DerivedParts>());
  stamp_ = now;
  return parts_;
}

std::shared_ptr<DerivedParts> TableState::parts_at_epoch(uint64_t epoch) {
  std::shared_lock read(lock_);
  return parts_ && stamp_.epoch == epoch ? parts_ : nullptr;
}

std::shared_ptr<DerivedParts> TableState::parts_after_own_write(const std::shared_ptr<DerivedParts>& before,
                                                                uint64_t epoch) {
  std::shared_ptr<DerivedParts> old;  // released after the lock
  std::unique_lock write(lock_);
  if (!before || parts_ != before) return nullptr;
  old = std::exchange(parts_, std::make_shared<DerivedParts>());
  stamp_.epoch = epoch;
  return parts_;
}

void TableState::moved() {
  std::shared_ptr<DerivedParts> old;
  std::unique_lock write(lock_);
  old = std::move(parts_);
}

namespace {

struct Entry {
  std::weak_ptr<TableState> live;
  // Held for the most recently used tables, so that their derived parts
  // outlive the objects of the table.
  std::shared_ptr<TableState> kept;
  // Moved by readers under the shared lock.
  std::shared_ptr<std::atomic<uint64_t>> used = std::make_shared<std::atomic<uint64_t>>(0);
};

struct StateRegistry {
  std::shared_mutex lock;
  std::unordered_map<std::string, Entry> entries;  // by path_key
  std::atomic<uint64_t> tick{0};
  size_t kept = 0;
};

Lazy<StateRegistry> g_states;

// Lets go of the least recently used kept states beyond the bound, and of
// the entries of states nobody holds. Under the registry's lock; answers
// what it let go of, to be released after it.
std::vector<std::shared_ptr<TableState>> trim(StateRegistry& r) {
  std::vector<std::shared_ptr<TableState>> released;
  if (r.kept <= kKeptTableStates) return released;
  std::vector<std::pair<uint64_t, std::string>> by_use;
  for (const auto& [key, entry] : r.entries)
    if (entry.kept) by_use.emplace_back(entry.used->load(), key);
  std::sort(by_use.begin(), by_use.end());
  for (const auto& [used, key] : by_use) {
    if (r.kept <= kKeptTableStates / 2) break;
    released.push_back(std::move(r.entries[key].kept));
    --r.kept;
  }
  std::erase_if(r.entries, [](const auto& entry) { return !entry.second.kept && entry.second.live.expired(); });
  return released;
}

}  // namespace

std::shared_ptr<TableState> table_state(const std::string& path) {
  StateRegistry& r = g_states.get();
  std::string key = path_key(path);
  {
    // Reads of many threads at once meet here: a kept state is found under
    // the shared lock.
    std::shared_lock read(r.lock);
    auto it = r.entries.find(key);
    if (it != r.entries.end() && it->second.kept) {
      it->second.used->store(++r.tick);
      return it->second.kept;
    }
  }
  std::vector<std::shared_ptr<TableState>> released;
  std::unique_lock hold(r.lock);
  Entry& entry = r.entries[key];
  entry.used->store(++r.tick);
  std::shared_ptr<TableState> state = entry.live.lock();
  if (!state) {
    state = std::make_shared<TableState>(path);
    entry.live = state;
  }
  if (!entry.kept) {
    entry.kept = state;
    ++r.kept;
    released = trim(r);
  }
  return state;
}

}  // namespace zarn::storage

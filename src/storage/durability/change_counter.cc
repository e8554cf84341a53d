#include "storage/durability/change_counter.h"
#include "storage/durability/counter_check_scope.h"

#include <atomic>
#include <bit>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/registry.h"
#include "storage/durability/path_registry.h"
#include "storage/durability/table_lock.h"
#include "storage/file/io/file_access.h"

namespace zarn::storage {

namespace {

static_assert(std::endian::native == std::endian::little, "the counter is stored little-endian");

constexpr size_t kCounterBytes = 8;

// Identity of a file, to notice that the file at a path has been replaced.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id_at(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// What this process knows of one table's counter.
struct CounterSlot {
  std::string lock_path;                    // made once: deriving it splits the path
  uint64_t* mapped = nullptr;               // bytes 0..7 of the lock file, or null
  std::atomic<uint64_t> private_count{0};   // the counter while nothing is mapped
  std::optional<FileId> file;               // the lock file last mapped or tried
  uint64_t own_increments = 0;              // increments made by this process
  uint64_t commit_increments = 0;           // the part of those made by commits

  uint64_t load() { return mapped ? std::atomic_ref<uint64_t>(*mapped).load() : private_count.load(); }

  uint64_t increment() {
    uint64_t previous =
        mapped ? std::atomic_ref<uint64_t>(*mapped).fetch_add(1) : private_count.fetch_add(1);
    return previous + 1;
  }

  // The lock file now at the path is not the one this slot counts on. A path
  // whose file is missing keeps its slot: reading a counter never brings back
  // the lock file of a dropped table.
  bool is_stale(const std::optional<FileId>& now) const { return now.has_value() && now != file; }
};

struct MappedCounter {
  uint64_t* counter = nullptr;
  std::optional<FileId> file;
};

// Opens the lock file (created if missing, never truncated), extends it to
// eight bytes when shorter and maps those bytes shared. The descriptor is not
// kept; the mapping stays valid without it.
MappedCounter map_epoch_counter(const std::filesystem::path& lock_path) {
  MappedCounter out;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return out;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    out.file = FileId{st.st_dev, st.st_ino};
    if (st.st_size >= static_cast<off_t>(kCounterBytes) || ::ftruncate(fd, kCounterBytes) == 0) {
      void* addr = ::mmap(nullptr, kCounterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (addr != MAP_FAILED) out.counter = static_cast<uint64_t*>(addr);
    }
  }
  ::close(fd);
  return out;
}

// Points the slot at the lock file now at the path. When the slot already
// counted (on a lock file since deleted or replaced, or privately because the
// file could not be made), the new file's counter is raised above every value
// this process has seen: caches that stored an old value then never mistake
// the new count for it, and every process counts on the one file at the path.
void adopt_lock_file(CounterSlot& slot, const std::filesystem::path& lock_path,
                     const std::optional<FileId>& now) {
  MappedCounter fresh = map_epoch_counter(lock_path);
  if (!fresh.counter) {
    // Keep counting where we were; try again only once the file changes.
    slot.file = fresh.file ? fresh.file : now;
    return;
  }
  if (uint64_t seen = slot.load(); seen > 0) {
    std::atomic_ref<uint64_t> counter(*fresh.counter);
    uint64_t current = counter.load();
    while (current <= seen && !counter.compare_exchange_weak(current, seen + 1)) {
    }
  }
  // Every access to a mapping happens under its shard lock, which the caller
  // holds exclusively, so the old mapping has no other user.
  if (slot.mapped) ::munmap(slot.mapped, kCounterBytes);
  slot.mapped = fresh.counter;
  slot.file = fresh.file;
}

Lazy<PathRegistry<CounterSlot>> g_counters;

// The paths this thread is applying a commit to, by path key, with their
// nesting depth.
thread_local std::unordered_map<std::string, uint64_t> t_commit_scopes;
std::atomic<uint64_t> g_write_generation{0};

// Reads (or, with `increment`, increments) the counter of a table, mapping its
// lock file on first use and again after the file was replaced.
uint64_t access_counter(const std::filesystem::path& table_path, const std::string& key, bool increment) {
  const bool in_memory = is_memory_table_path(table_path);
  auto& shard = g_counters->shard_for(key);
  // A slot, once made, keeps its address and its lock path, so both can be
  // used after the shard lock is dropped.
  CounterSlot* known = nullptr;
  {
    std::shared_lock read(shard.lock);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end()) known = it->second.get();
  }
  const std::string lock_path = known || in_memory ? std::string() : table_lock_file_text(table_path);
  std::optional<FileId> now;
  // Under this thread's exclusive lock the file was checked once already.
  // Under this statement's scope the same holds (counter_check_scope.h).
  const bool checked =
      known && !in_memory && (counter_checked_under_lock(key) || counter_checked_in_scope(key));
  if (!in_memory && !checked) now = file_id_at(known ? known->lock_path : lock_path);
  if (!increment && known) {
    std::shared_lock read(shard.lock);
    if (!known->is_stale(now)) {
      if (!checked && !in_memory && known->mapped) {
        note_counter_checked_under_lock(key);
        note_counter_checked_in_scope(key);
      }
      return known->load();
    }
  }

  std::unique_lock write(shard.lock);
  auto& slot = shard.entries[key];
  if (!slot) {
    slot = std::make_unique<CounterSlot>();
    slot->lock_path = lock_path;
    if (!in_memory) {
      adopt_lock_file(*slot, slot->lock_path, now);
      // The first read of the counter may wait for the disk; the table's
      // open, which follows, waits for its file's header and footer: asked
      // for together, they arrive in one wait.
      if (slot->mapped) (void)::madvise(slot->mapped, kCounterBytes, MADV_WILLNEED);
      ask_for_first_read_once(table_path);
    }
  } else if (slot->is_stale(now)) {
    adopt_lock_file(*slot, slot->lock_path, now);
  }
  if (!in_memory && slot->mapped) {
    note_counter_checked_under_lock(key);
    note_counter_checked_in_scope(key);
  }
  if (!increment) return slot->load();
  slot->own_increments += 1;
  if (!t_commit_scopes.empty() && t_commit_scopes.contains(key)) slot->commit_increments += 1;
  uint64_t value = slot->increment();
  g_write_generation.fetch_add(1);
  return value;
}

struct DeferralRecord {
  uint64_t depth = 0;
  bool dirty = false;
};

// This thread's open deferral scopes, by path key.
thread_local std::unordered_map<std::string, DeferralRecord> t_deferrals;

}  // namespace

bool is_memory_table_path(const std::filesystem::path& path) {
  return std::string_view(path.native()).starts_with(kMemoryPathPrefix);
}

std::filesystem::path table_lock_file_path(const std::filesystem::path& table_path) {
  return table_lock_file_text(table_path);
}

std::string table_lock_file_text(const std::filesystem::path& table_path) {
  // As replace_extension: the last component's extension gives way to the
  // lock file's.
  const std::string& text = table_path.native();
  std::string lock_path(text, 0, extension_start(text));
  lock_path += ".zarn.lock";
  return lock_path;
}

void ask_for_first_read_once(const std::filesystem::path& table_path) {
  static std::mutex asked_lock;
  static Lazy<std::unordered_set<std::string>> asked;
  {
    std::lock_guard hold(asked_lock);
    if (!asked->insert(table_path.native()).second) return;
  }
  prefetch_file_start(table_lock_file_text(table_path));
  prefetch_table_file_ends(table_path);
}

uint64_t table_epoch(const std::filesystem::path& table_path) {
  return access_counter(table_path, path_key(table_path), false);
}

uint64_t table_epoch(const std::filesystem::path& table_path, const std::string& table_key) {
  return access_counter(table_path, table_key, false);
}

void note_lock_file_at_path(const std::string& key, dev_t device, ino_t inode) {
  if (counter_checked_under_lock(key)) return;
  auto& shard = g_counters->shard_for(key);
  std::shared_lock read(shard.lock);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end() || !it->second->mapped) return;
  if (it->second->file == FileId{device, inode}) note_counter_checked_under_lock(key);
}

uint64_t bump_table_epoch(const std::filesystem::path& table_path) {
  return access_counter(table_path, path_key(table_path), true);
}

CounterMark counter_mark(const std::filesystem::path& table_path) {
  const std::string key = path_key(table_path);
  (void)access_counter(table_path, key, false);  // makes the slot, adopting a new lock file
  auto& shard = g_counters->shard_for(key);
  std::unique_lock write(shard.lock);
  auto& slot = shard.entries[key];
  return CounterMark{slot->load(), slot->own_increments, slot->commit_increments};
}

bool moved_by_other_processes(const std::filesystem::path& table_path, const CounterMark& since) {
  CounterMark now = counter_mark(table_path);
  return now.counter - since.counter > now.own_increments - since.own_increments;
}

bool written_outside_commits(const std::filesystem::path& table_path, const CounterMark& since) {
  CounterMark now = counter_mark(table_path);
  return now.counter - since.counter > now.commit_increments - since.commit_increments;
}

CommitIncrementsScope::CommitIncrementsScope(const std::filesystem::path& table_path) : key_(path_key(table_path)) {
  t_commit_scopes[key_] += 1;
}

CommitIncrementsScope::~CommitIncrementsScope() {
  if (!active_) return;
  auto it = t_commit_scopes.find(key_);
  if (it == t_commit_scopes.end()) return;
  if (--it->second == 0) t_commit_scopes.erase(it);
}

uint64_t note_table_write(const std::filesystem::path& table_path) {
  if (mark_deferred_write(table_path)) return table_epoch(table_path);
  return bump_table_epoch(table_path);
}

bool mark_deferred_write(const std::filesystem::path& table_path) {
  if (t_deferrals.empty()) return false;
  auto it = t_deferrals.find(path_key(table_path));
  if (it == t_deferrals.end()) return false;
  it->second.dirty = true;
  return true;
}

bool mark_epoch_dirty(const std::filesystem::path& table_path) { return mark_deferred_write(table_path); }

uint64_t global_write_generation() { return g_write_generation.load(); }

EpochDeferralGuard defer_epoch_bumps(const std::filesystem::path& table_path) {
  std::string key = path_key(table_path);
  t_deferrals[key].depth += 1;
  return EpochDeferralGuard(std::move(key));
}

EpochDeferralGuard::~EpochDeferralGuard() {
  if (!active_) return;
  auto it = t_deferrals.find(key_);
  if (it == t_deferrals.end()) return;
  if (--it->second.depth > 0) return;
  const bool dirty = it->second.dirty;
  t_deferrals.erase(it);
  if (dirty) bump_table_epoch(key_);
}

}  // namespace zarn::storage

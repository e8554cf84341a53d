#include "storage/durability/table_lock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/registry.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"

namespace zarn::storage {

// The cross-process lock of an in-memory table, which has no file: a reader
// count and a writer flag, releasable from any thread.
struct MemoryTableLock {
  std::mutex mutex;
  uint64_t readers = 0;
  bool writer = false;

  bool try_acquire(bool exclusive) {
    std::lock_guard lock(mutex);
    if (writer || (exclusive && readers > 0)) return false;
    if (exclusive) {
      writer = true;
    } else {
      ++readers;
    }
    return true;
  }

  void release(bool exclusive) {
    std::lock_guard lock(mutex);
    if (exclusive) {
      writer = false;
    } else {
      --readers;
    }
  }
};

namespace {

Lazy<PathRegistry<std::shared_mutex>> g_write_locks;
Lazy<PathRegistry<std::mutex>> g_file_mutexes;
Lazy<PathRegistry<MemoryTableLock>> g_memory_locks;

// The exclusive locks the thread holds (one entry per lock): the path key and
// the hold's number, never given to another hold.
struct HeldExclusive {
  std::string key;
  uint64_t hold = 0;
};
thread_local std::vector<HeldExclusive> t_held_exclusive;
std::atomic<uint64_t> g_last_hold{0};

auto held_entry(std::string_view key) {
  return std::find_if(t_held_exclusive.begin(), t_held_exclusive.end(),
                      [&](const HeldExclusive& h) { return h.key == key; });
}
// Path keys of held exclusive locks under which the counter's file was
// checked against the path.
thread_local std::vector<std::string> t_counter_checked;

// Polls without blocking inside the operating system, so a short conflict
// costs about 0.1 ms and a long one at most 5 ms per try. `attempt` is one
// try at the lock (Result<bool>(std::string& refusal)): true when taken;
// false when refused, with the reason in `refusal`; an error ends the
// waiting at once.
template <class Attempt>
Status retry_until_locked(const Attempt& attempt, std::chrono::milliseconds wait_limit) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::microseconds kMaxPause{5000};
  const auto start = Clock::now();
  std::chrono::microseconds pause{100};
  std::string refusal;
  for (;;) {
    ZARN_ASSIGN_OR_RETURN(bool taken, attempt(refusal));
    if (taken) return ok_status();
    const auto elapsed = Clock::now() - start;
    if (elapsed >= wait_limit) {
      const auto waited_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      return Error::make(ErrorKind::WouldBlock, "Database is locked (waited {}ms): {}", waited_ms, refusal);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kMaxPause);
  }
}

// An open lock file and its identity.
struct LockFileFd {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

Result<LockFileFd> open_lock_file(const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return os_error("open " + lock_path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error("fstat " + lock_path, err);
  }
  return LockFileFd{fd, st.st_dev, st.st_ino};
}

// Whether the file at `path` is still the one opened (not deleted or
// replaced since).
bool is_file_at_path(const LockFileFd& f, const std::string& path) {
  struct stat current;
  return ::stat(path.c_str(), &current) == 0 && f.device == current.st_dev && f.inode == current.st_ino;
}

// Lock files left open between holds, one per lock path: opening, checking
// and closing the file cost more system calls than the lock itself. A hold
// takes the descriptor out, so that every holder of the process still locks
// through an open file description of its own, as flock needs for holders of
// one process to exclude each other. A child process shares its parent's
// descriptions, so it drops what was kept before the fork.
struct KeptLockFiles {
  std::mutex mutex;
  std::unordered_map<std::string, LockFileFd> files;
};
constexpr size_t kMaxKeptLockFiles = 256;

KeptLockFiles& kept_lock_files() {
  static KeptLockFiles* kept = [] {
    auto* made = new KeptLockFiles();  // never destroyed: holds may end at exit
    ::pthread_atfork([] { kept_lock_files().mutex.lock(); }, [] { kept_lock_files().mutex.unlock(); },
                     [] {
                       KeptLockFiles& k = kept_lock_files();
                       // The parent's descriptions: closing our copies leaves its locks.
                       for (auto& [key, f] : k.files) ::close(f.fd);
                       k.files.clear();
                       k.mutex.unlock();
                     });
    return made;
  }();
  return *kept;
}

// The kept descriptor of the lock file, else the file opened.
Result<LockFileFd> take_lock_file(const std::string& lock_path) {
  {
    KeptLockFiles& kept = kept_lock_files();
    std::lock_guard lock(kept.mutex);
    auto it = kept.files.find(lock_path);
    if (it != kept.files.end()) {
      LockFileFd f = it->second;
      kept.files.erase(it);
      return f;
    }
  }
  return open_lock_file(lock_path);
}

// Keeps an unlocked descriptor for the next hold of the path, or closes it.
void put_back_lock_file(const std::string& lock_path, LockFileFd f) {
  {
    KeptLockFiles& kept = kept_lock_files();
    std::lock_guard lock(kept.mutex);
    if (kept.files.size() < kMaxKeptLockFiles && kept.files.emplace(lock_path, f).second) return;
  }
  ::close(f.fd);
}

}  // namespace

TableFileLock::TableFileLock(int fd, MemoryTableLock* memory_lock, bool exclusive, std::string holder_key)
    : fd_(fd), memory_lock_(memory_lock), exclusive_(exclusive), holder_key_(std::move(holder_key)) {
  if (!holder_key_.empty()) t_held_exclusive.push_back({holder_key_, g_last_hold.fetch_add(1) + 1});
}

TableFileLock::TableFileLock(TableFileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      lock_path_(std::move(other.lock_path_)),
      device_(other.device_),
      inode_(other.inode_),
      memory_lock_(std::exchange(other.memory_lock_, nullptr)),
      exclusive_(other.exclusive_),
      holder_key_(std::exchange(other.holder_key_, {})) {}

TableFileLock& TableFileLock::operator=(TableFileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    lock_path_ = std::move(other.lock_path_);
    device_ = other.device_;
    inode_ = other.inode_;
    memory_lock_ = std::exchange(other.memory_lock_, nullptr);
    exclusive_ = other.exclusive_;
    holder_key_ = std::exchange(other.holder_key_, {});
  }
  return *this;
}

TableFileLock::~TableFileLock() { release(); }

void TableFileLock::release() {
  if (!holder_key_.empty()) {
    auto it = held_entry(holder_key_);
    if (it != t_held_exclusive.end()) t_held_exclusive.erase(it);
    std::erase(t_counter_checked, holder_key_);
    holder_key_.clear();
  }
  if (fd_ >= 0) {
    // Closing the descriptor releases the lock even when the unlock fails.
    if (::flock(fd_, LOCK_UN) == 0) {
      put_back_lock_file(lock_path_, LockFileFd{fd_, device_, inode_});
    } else {
      ::close(fd_);
    }
    fd_ = -1;
  }
  if (memory_lock_) {
    memory_lock_->release(exclusive_);
    memory_lock_ = nullptr;
  }
}

Result<TableFileLock> lock_table_file(const std::filesystem::path& table_path, bool exclusive,
                                      std::chrono::milliseconds wait_limit) {
  if (is_memory_table_path(table_path)) {
    MemoryTableLock& lock = g_memory_locks->get(path_key(table_path));
    ZARN_TRY(retry_until_locked(
        [&](std::string& refusal) -> Result<bool> {
          if (lock.try_acquire(exclusive)) return true;
          refusal = std::strerror(EWOULDBLOCK);
          return false;
        },
        wait_limit));
    return TableFileLock(-1, &lock, exclusive, exclusive ? path_key(table_path) : std::string());
  }

  const std::string lock_path = table_lock_file_text(table_path);
  ZARN_ASSIGN_OR_RETURN(LockFileFd file, take_lock_file(lock_path));
  Status status = retry_until_locked(
      [&](std::string& refusal) -> Result<bool> {
        if (::flock(file.fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
          refusal = std::strerror(errno);
          return false;
        }
        if (is_file_at_path(file, lock_path)) return true;
        // The lock file was deleted or replaced (while we waited for it, or
        // since its descriptor was kept). A lock on the old file excludes
        // nobody who opens the path now, so two writers would both hold
        // "exclusive" locks: lock the current file.
        ::close(file.fd);
        file.fd = -1;
        ZARN_ASSIGN_OR_RETURN(file, open_lock_file(lock_path));
        refusal = "the lock file was replaced";
        return false;
      },
      wait_limit);
  if (!status.ok()) {
    // A refused lock leaves the descriptor unlocked: kept for the next try.
    if (file.fd >= 0) put_back_lock_file(lock_path, file);
    return std::move(status).error();
  }
  TableFileLock held(file.fd, nullptr, exclusive, exclusive ? path_key(table_path) : std::string());
  held.lock_path_ = lock_path;
  held.device_ = file.device;
  held.inode_ = file.inode;
  // The lock file was just found at the path: a counter mapped from the same
  // file needs no check of its own under this hold.
  if (exclusive) note_lock_file_at_path(held.holder_key_, file.device, file.inode);
  return held;
}

bool thread_holds_table_lock(const std::filesystem::path& table_path) {
  if (t_held_exclusive.empty()) return false;
  return held_entry(path_key(table_path)) != t_held_exclusive.end();
}

uint64_t exclusive_hold_of(const std::filesystem::path& table_path) {
  if (t_held_exclusive.empty()) return 0;
  auto it = held_entry(path_key(table_path));
  return it == t_held_exclusive.end() ? 0 : it->hold;
}

bool exclusive_hold_is_on(uint64_t hold) {
  if (hold == 0) return false;
  return std::any_of(t_held_exclusive.begin(), t_held_exclusive.end(),
                     [&](const HeldExclusive& h) { return h.hold == hold; });
}

bool counter_checked_under_lock(std::string_view table_key) {
  if (t_counter_checked.empty()) return false;
  return std::find(t_counter_checked.begin(), t_counter_checked.end(), table_key) != t_counter_checked.end();
}

void note_counter_checked_under_lock(std::string_view table_key) {
  if (t_held_exclusive.empty() || counter_checked_under_lock(table_key)) return;
  if (held_entry(table_key) != t_held_exclusive.end()) t_counter_checked.emplace_back(table_key);
}

std::shared_mutex& table_write_lock(const std::filesystem::path& table_path) {
  return g_write_locks->get(path_key(table_path));
}

std::unique_lock<std::mutex> table_file_mutex(const std::filesystem::path& table_path) {
  return std::unique_lock<std::mutex>(g_file_mutexes->get(path_key(table_path)));
}

}  // namespace zarn::storage

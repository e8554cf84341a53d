// The three locks of a table.
//
// - Across processes: readers hold a shared and writers an exclusive advisory
//   lock (flock) on the table's lock file, the file that also carries the
//   change counter (storage/durability/change_counter.h). Tables of in-memory databases have no
//   lock file; their "file" lock is an in-process read-write lock instead, so
//   two writers of one in-memory table still exclude each other.
// - In the process: a read-write lock per table path around engine writes,
//   flushes and saves (`table_write_lock`), and a mutex per path held while
//   the table file itself is rewritten, appended to or created
//   (`table_file_mutex`).
//
// Lock order on a write: the file lock (exclusive), then the path's write lock,
// then, innermost, the file mutex. Lock files are never deleted here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/result.h"

namespace zarn::storage {

struct MemoryTableLock;

// How long a refused file lock is retried before giving up.
inline constexpr std::chrono::milliseconds kTableLockWaitLimit{30000};

// Holds a table's cross-process lock until it is dropped, on the thread that
// took it (the thread is recorded as the holder of an exclusive lock).
class [[nodiscard]] TableFileLock {
 public:
  TableFileLock(TableFileLock&& other) noexcept;
  TableFileLock& operator=(TableFileLock&& other) noexcept;
  TableFileLock(const TableFileLock&) = delete;
  TableFileLock& operator=(const TableFileLock&) = delete;
  ~TableFileLock();

  bool exclusive() const { return exclusive_; }

 private:
  friend Result<TableFileLock> lock_table_file(const std::filesystem::path&, bool,
                                               std::chrono::milliseconds);
  TableFileLock(int fd, MemoryTableLock* memory_lock, bool exclusive, std::string holder_key);
  void release();

  int fd_ = -1;                            // the locked lock file, for file tables
  std::string lock_path_;                  // its path, under which it is kept after the hold
  dev_t device_ = 0;                       // its identity
  ino_t inode_ = 0;
  MemoryTableLock* memory_lock_ = nullptr;  // the held lock, for in-memory tables
  bool exclusive_ = false;
  std::string holder_key_;  // the path key recorded for this thread, exclusive only
};

// Takes the table's lock, exclusive or shared. The lock file's descriptor is
// kept open after a hold for the next one of the path (each hold still locks
// through a descriptor of its own), and checked against the path at every
// hold. A refused lock is retried after
// a pause that starts at 0.1 ms and doubles up to 5 ms; once `wait_limit` has
// passed the call fails (kind would-block) with
// "Database is locked (waited {}ms): {}". A lock file that cannot be opened or
// created is an immediate error.
Result<TableFileLock> lock_table_file(const std::filesystem::path& table_path, bool exclusive,
                                      std::chrono::milliseconds wait_limit = kTableLockWaitLimit);

// Whether the calling thread holds the table's exclusive lock. Work that must
// run under it (repairs at open, replays of staged deletes) then runs without
// taking a second lock, which this process's own lock would refuse.
bool thread_holds_table_lock(const std::filesystem::path& table_path);

// The number of the calling thread's exclusive hold of the table, 0 when it
// holds none. No two holds share a number, so what one write learned under
// its hold may be kept for the rest of that hold and for no later one:
// `exclusive_hold_is_on` answers whether the numbered hold is still on for
// the calling thread (without a lookup of the path).
uint64_t exclusive_hold_of(const std::filesystem::path& table_path);
bool exclusive_hold_is_on(uint64_t hold);

// While the calling thread holds the table's exclusive lock, the lock file
// it locked is the one at the path (checked when the lock was had), so the
// change counter in that file needs checking against the path only once per
// hold: the first read under the hold notes it, later reads ask. Both take
// the table's path key (path_registry.h), which the counter has at hand.
bool counter_checked_under_lock(std::string_view table_key);
void note_counter_checked_under_lock(std::string_view table_key);

// The path's process-wide read-write lock, unlocked. The same lock for every
// caller naming the path; it lives for the rest of the process.
std::shared_mutex& table_write_lock(const std::filesystem::path& table_path);

// The path's process-wide file mutex, locked on return (the call blocks until
// it is free); dropping the returned lock releases it.
std::unique_lock<std::mutex> table_file_mutex(const std::filesystem::path& table_path);

// How long a reader that met a table file mid-write waits for the writer.
inline constexpr std::chrono::milliseconds kWriterWaitLimit{2000};

// Writers change a table file under its exclusive lock; readers go without
// the lock, so one can meet a file halfway through an append or an in-place
// delete (a file longer than its footer, a header naming a footer past the
// end or past its map). `read` runs once more under the shared lock when its
// first answer is invalid or short data: the file is damaged only if it still
// looks so then. A lock not had in time leaves the first answer. A caller
// holding the table's exclusive lock gets that answer after the wait limit,
// never a hang.
template <class Read>
auto read_when_settled(const std::filesystem::path& table_path, Read&& read) -> decltype(read()) {
  auto first = read();
  if (first.ok() || (first.error().kind != ErrorKind::InvalidData && first.error().kind != ErrorKind::UnexpectedEof))
    return first;
  auto shared = lock_table_file(table_path, /*exclusive=*/false, kWriterWaitLimit);
  if (!shared.ok()) return first;
  return read();
}

}  // namespace zarn::storage

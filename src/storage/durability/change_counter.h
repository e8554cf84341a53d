// Per-table change counters (`TableEpoch`).
//
// Each table's counter is the first eight bytes (unsigned, little-endian) of
// its lock file, mapped shared into every process that uses the table, so an
// increment made by one process is seen at once by all others. Every write
// operation moves the counter exactly once; caches of table state store the
// value they saw and reuse an entry only while it is unchanged.
//
// A thread may open a deferral scope for a table path: writes inside it only
// mark the path, and the end of the outermost scope of that path on that
// thread increments the counter once.
//
// Tables of in-memory databases (paths beginning "zarndb_memory:") have no
// files: their counters live in this process only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace zarn::storage {

// Prefix of the paths of in-memory databases and their tables.
inline constexpr std::string_view kMemoryPathPrefix = "zarndb_memory:";

// True when `path` names an in-memory table: such a table never touches the
// file system (no lock file, no shared counter, in-process locks only).
bool is_memory_table_path(const std::filesystem::path& path);

// The table's lock file: the extension of the last component replaced by
// "zarn.lock" (orders.zarn, orders and orders.old all give orders.zarn.lock).
std::filesystem::path table_lock_file_path(const std::filesystem::path& table_path);
// The same as text, for callers that need no path object (making one splits
// the text into components).
std::string table_lock_file_text(const std::filesystem::path& table_path);

// Asks the system to start reading what a process's first read of the table
// file at `table_path` waits for (its lock file's counter page, the file's
// header page and footer), once per path and process, so that one disk wait
// covers them all. Only advice: nothing fails, a missing file is passed over.
void ask_for_first_read_once(const std::filesystem::path& table_path);

// The table's current counter. Maps the lock file on first use of the path in
// the process, creating it when missing; when it cannot be mapped the counter
// is private to this process and starts at 0. Every call also checks (one
// stat) that the file at the path is still the one mapped: a lock file that
// was deleted and made anew is mapped again, so all processes keep counting on
// one file. Never fails.
uint64_t table_epoch(const std::filesystem::path& table_path);
// The same for a caller that has the path's key (path_registry.h) at hand.
uint64_t table_epoch(const std::filesystem::path& table_path, const std::string& table_key);

// Called under the thread's exclusive lock of the table, taken on the lock
// file with this identity, which was then the file at the path: when the
// counter is mapped from that same file, later reads under the hold need no
// check of the path of their own.
// Takes the path's key (path_registry.h).
void note_lock_file_at_path(const std::string& table_key, dev_t device, ino_t inode);

// Increments the table's counter and the process-wide write generation;
// returns the new counter value. Never fails.
uint64_t bump_table_epoch(const std::filesystem::path& table_path);

// A table's counter together with the increments this process made to it,
// and the part of those made while applying transaction commits, read in one
// step.
struct CounterMark {
  uint64_t counter = 0;
  uint64_t own_increments = 0;
  uint64_t commit_increments = 0;
};
CounterMark counter_mark(const std::filesystem::path& table_path);

// Whether the counter moved by more than this process's own increments since
// the mark: another process wrote the table. A lock file replaced meanwhile
// counts as such a write.
bool moved_by_other_processes(const std::filesystem::path& table_path, const CounterMark& since);

// Whether the counter moved by more than this process's transaction commits
// since the mark: another process, or a write of this process outside a
// transaction, changed the table. Commits of this process are left to the
// transaction manager, which tells them apart row by row. A lock file
// replaced meanwhile counts as such a write.
bool written_outside_commits(const std::filesystem::path& table_path, const CounterMark& since);

// While it lives, the increments this thread makes to the path's counter
// (directly or by ending a deferral scope) count as the commit's. Opened by
// a commit while it holds the table's exclusive lock; must be dropped on the
// thread that opened it, after the commit's deferral scope of the path.
class [[nodiscard]] CommitIncrementsScope {
 public:
  explicit CommitIncrementsScope(const std::filesystem::path& table_path);
  CommitIncrementsScope(CommitIncrementsScope&& other) noexcept : key_(std::move(other.key_)), active_(other.active_) {
    other.active_ = false;
  }
  CommitIncrementsScope(const CommitIncrementsScope&) = delete;
  CommitIncrementsScope& operator=(const CommitIncrementsScope&) = delete;
  CommitIncrementsScope& operator=(CommitIncrementsScope&&) = delete;
  ~CommitIncrementsScope();

 private:
  std::string key_;
  bool active_ = true;
};

// Records one write: inside a deferral scope of the path on this thread it only
// marks the scope and returns the unchanged counter, otherwise it increments.
uint64_t note_table_write(const std::filesystem::path& table_path);

// When this thread has a deferral scope open for the path, marks it written and
// answers true; otherwise changes nothing and answers false (the caller then
// increments with bump_table_epoch).
bool mark_deferred_write(const std::filesystem::path& table_path);

// The same test and effect, for write paths that always run in their own scope.
bool mark_epoch_dirty(const std::filesystem::path& table_path);

// The process-wide count of counter increments of every table.
uint64_t global_write_generation();

// One level of a thread's deferral scope for a table path. Dropping the
// outermost level of a path increments its counter once if a write was marked.
// Must be dropped on the thread that opened it.
class [[nodiscard]] EpochDeferralGuard {
 public:
  EpochDeferralGuard(EpochDeferralGuard&& other) noexcept : key_(std::move(other.key_)), active_(other.active_) {
    other.active_ = false;
  }
  EpochDeferralGuard(const EpochDeferralGuard&) = delete;
  EpochDeferralGuard& operator=(const EpochDeferralGuard&) = delete;
  EpochDeferralGuard& operator=(EpochDeferralGuard&&) = delete;
  ~EpochDeferralGuard();

 private:
  friend EpochDeferralGuard defer_epoch_bumps(const std::filesystem::path& table_path);
  explicit EpochDeferralGuard(std::string key) : key_(std::move(key)) {}

  std::string key_;
  bool active_ = true;
};

// Opens (or re-enters) this thread's deferral scope for the path.
EpochDeferralGuard defer_epoch_bumps(const std::filesystem::path& table_path);

}  // namespace zarn::storage

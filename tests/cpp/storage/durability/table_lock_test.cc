#include "storage/durability/table_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "storage/durability/change_counter.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using namespace std::chrono_literals;
using zarn::testing::ScratchDir;
using zarn::testing::Signal;
using zarn::testing::spawn_child;
using zarn::testing::wait_child;
using zarn::testing::WorkingDirectory;

constexpr auto kShortWait = 50ms;

// A refused lock fails with the waiting time and the reason.
void expect_locked_out(const Result<TableFileLock>& attempt) {
  ASSERT_FALSE(attempt.ok());
  EXPECT_EQ(attempt.error().kind, ErrorKind::WouldBlock);
  const std::string& message = attempt.error().message;
  const std::string head = "Database is locked (waited ", tail = "ms): Resource temporarily unavailable";
  ASSERT_TRUE(message.starts_with(head) && message.ends_with(tail)) << message;
  const std::string waited = message.substr(head.size(), message.size() - head.size() - tail.size());
  ASSERT_FALSE(waited.empty()) << message;
  ASSERT_EQ(waited.find_first_not_of("0123456789"), std::string::npos) << message;
  EXPECT_GE(std::stoll(waited), kShortWait.count());
}

struct ModeCase {
  bool held_exclusive;
  bool want_exclusive;
  bool granted;
};
const ModeCase kModeCases[] = {
    {false, false, true},   // shared locks coexist
    {false, true, false},   // an exclusive lock waits for every shared one
    {true, false, false},   // a shared lock waits for an exclusive one
    {true, true, false},    // two writers never hold the table at once
};

TEST(TableFileLock, LockHeldByAnotherProcess) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  for (const auto& c : kModeCases) {
    SCOPED_TRACE(::testing::Message() << "held exclusive " << c.held_exclusive << ", want exclusive "
                                      << c.want_exclusive);
    Signal held, done;
    pid_t child = spawn_child([&] {
      auto lock = lock_table_file(table, c.held_exclusive);
      if (!lock.ok()) return 1;
      held.send();
      done.wait();
      return 0;
    });
    held.wait();
    {
      auto attempt = lock_table_file(table, c.want_exclusive, kShortWait);
      if (c.granted) {
        EXPECT_TRUE(attempt.ok());
      } else {
        expect_locked_out(attempt);
      }
    }
    done.send();
    ASSERT_EQ(wait_child(child), 0);
    EXPECT_TRUE(lock_table_file(table, c.want_exclusive, kShortWait).ok());  // free once the holder is gone
  }
}

TEST(TableFileLock, InProcessHoldersExcludeEachOther) {
  ScratchDir dir;
  WorkingDirectory in_dir(dir.path());
  // Each file lock has its own descriptor, so holders in one process exclude
  // each other like processes do; an in-memory table has no lock file and
  // gets the same exclusion inside the process.
  for (const std::string table : {"file.zarn", "zarndb_memory:t.zarn"}) {
    for (const auto& c : kModeCases) {
      SCOPED_TRACE(::testing::Message() << table << ": held exclusive " << c.held_exclusive
                                        << ", want exclusive " << c.want_exclusive);
      std::optional<Result<TableFileLock>> held(lock_table_file(table, c.held_exclusive));
      ASSERT_TRUE(held->ok());
      auto attempt = lock_table_file(table, c.want_exclusive, kShortWait);
      if (c.granted) {
        EXPECT_TRUE(attempt.ok());
      } else {
        expect_locked_out(attempt);
      }
      held.reset();
      EXPECT_TRUE(lock_table_file(table, c.want_exclusive, kShortWait).ok());
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // only file.zarn.lock
}

TEST(TableFileLock, UnopenableLockFileFailsAtOnce) {
  ScratchDir dir;
  auto attempt = lock_table_file(dir / "missing" / "t.zarn", true);
  ASSERT_FALSE(attempt.ok());
  EXPECT_EQ(attempt.error().kind, ErrorKind::NotFound);
}

// Descriptors of this process open on `path`.
int open_descriptors_on(const std::filesystem::path& path) {
  const auto target = std::filesystem::canonical(path);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == target) ++count;
  }
  return count;
}

TEST(TableFileLock, WaiterMovesToAReplacedLockFile) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const auto lock_path = table_lock_file_path(table);
  std::optional<Result<TableFileLock>> first(lock_table_file(table, true));
  ASSERT_TRUE(first->ok());

  std::promise<void> acquired, release;
  std::thread waiter([&] {
    auto lock = lock_table_file(table, true, 60s);
    acquired.set_value();
    release.get_future().wait();
  });
  // Once the waiter has the old file open, the file is removed and released.
  for (int i = 0; i < 10000 && open_descriptors_on(lock_path) < 2; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(open_descriptors_on(lock_path), 2);
  std::filesystem::remove(lock_path);
  first.reset();
  acquired.get_future().wait();

  // The waiter holds the file now at the path, not the removed one.
  expect_locked_out(lock_table_file(table, true, kShortWait));
  release.set_value();
  waiter.join();
  EXPECT_TRUE(lock_table_file(table, true, kShortWait).ok());
}

TEST(TableFileLock, KeptDescriptorFollowsAReplacedLockFile) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const auto lock_path = table_lock_file_path(table);
  // Holds one after another reuse one descriptor, kept open between them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lock_table_file(table, i % 2 == 0).ok());
  EXPECT_EQ(open_descriptors_on(lock_path), 1);

  std::filesystem::remove(lock_path);
  { std::ofstream made(lock_path); }
  auto held = lock_table_file(table, true);
  ASSERT_TRUE(held.ok());
  // The hold is on the file now at the path, which a process opening it meets.
  const int fresh = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fresh, 0);
  EXPECT_NE(::flock(fresh, LOCK_EX | LOCK_NB), 0);
  ::close(fresh);
}

// What a write learned under one hold must not outlive it: a hold's number
// is on only on its own thread while the hold lasts, and the next hold of
// the same path gets another.
TEST(TableFileLock, HoldNumbersNameOneHold) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const auto other = dir / "u.zarn";
  EXPECT_EQ(exclusive_hold_of(table), 0u);
  EXPECT_FALSE(exclusive_hold_is_on(0));
  uint64_t first = 0;
  {
    auto shared = lock_table_file(table, false);
    ASSERT_TRUE(shared.ok());
    EXPECT_EQ(exclusive_hold_of(table), 0u);  // a shared hold has no number
  }
  {
    auto held = lock_table_file(table, true);
    ASSERT_TRUE(held.ok());
    first = exclusive_hold_of(dir.path() / "." / "t.zarn");  // the same path spelled otherwise
    EXPECT_NE(first, 0u);
    EXPECT_TRUE(exclusive_hold_is_on(first));
    EXPECT_EQ(exclusive_hold_of(other), 0u);
    bool on_elsewhere = true;
    std::thread([&] { on_elsewhere = exclusive_hold_is_on(first); }).join();
    EXPECT_FALSE(on_elsewhere);
  }
  EXPECT_FALSE(exclusive_hold_is_on(first));
  auto again = lock_table_file(table, true);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(exclusive_hold_of(table), first);
  EXPECT_FALSE(exclusive_hold_is_on(first));
}

TEST(TableLocks, OneLockPerPath) {
  EXPECT_EQ(&table_write_lock("db/t.zarn"), &table_write_lock("db//t.zarn"));
  EXPECT_NE(&table_write_lock("db/t.zarn"), &table_write_lock("db/u.zarn"));

  auto held = table_file_mutex("db//t.zarn");
  ASSERT_TRUE(held.owns_lock());
  std::mutex* mutex = held.mutex();
  bool taken_elsewhere = true;
  std::thread([&] {
    taken_elsewhere = mutex->try_lock();
    if (taken_elsewhere) mutex->unlock();
  }).join();
  EXPECT_FALSE(taken_elsewhere);
  held.unlock();
  EXPECT_EQ(table_file_mutex("db/t.zarn").mutex(), mutex);
}

}  // namespace
}  // namespace zarn::storage

#include "storage/durability/change_counter.h"
#include "storage/durability/counter_check_scope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using zarn::testing::ScratchDir;
using zarn::testing::Signal;
using zarn::testing::spawn_child;
using zarn::testing::wait_child;
using zarn::testing::WorkingDirectory;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The counter as stored: the first eight bytes, little-endian.
uint64_t stored_counter(const std::filesystem::path& lock_path) {
  std::string bytes = file_bytes(lock_path);
  uint64_t value = 0;
  std::memcpy(&value, bytes.data(), std::min<size_t>(8, bytes.size()));
  return value;
}

TEST(TableEpoch, LockFileReplacesTheLastExtension) {
  struct Case { const char* table; const char* lock; };
  const Case cases[] = {
      {"db/orders.zarn", "db/orders.zarn.lock"},
      {"db/orders", "db/orders.zarn.lock"},
      {"db/orders.old", "db/orders.zarn.lock"},
      {"db/.hidden", "db/.hidden.zarn.lock"},
      {"db.v2/orders", "db.v2/orders.zarn.lock"},
      {"a.b.c", "a.b.zarn.lock"},
      {"db/t.", "db/t.zarn.lock"},
      {"db/.", "db/..zarn.lock"},
      {"db/..", "db/...zarn.lock"},
      {"db/", "db/.zarn.lock"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table_lock_file_path(c.table).native(), c.lock) << c.table;
    EXPECT_EQ(table_lock_file_text(c.table), c.lock) << c.table;
  }
}

TEST(TableEpoch, IncrementInAnotherProcessIsSeenWithoutReopening) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  Signal parent_mapped;
  // Forked before the parent maps the counter, so the child maps it itself.
  pid_t child = spawn_child([&] {
    parent_mapped.wait();
    for (int i = 0; i < 3; ++i) bump_table_epoch(table);
    return 0;
  });
  const uint64_t before = table_epoch(table);
  const uint64_t generation = global_write_generation();
  parent_mapped.send();
  ASSERT_EQ(wait_child(child), 0);

  EXPECT_EQ(table_epoch(table), before + 3);
  EXPECT_EQ(stored_counter(table_lock_file_path(table)), before + 3);
  EXPECT_EQ(global_write_generation(), generation);  // counts this process's increments only
  EXPECT_EQ(bump_table_epoch(table), before + 4);
  EXPECT_EQ(global_write_generation(), generation + 1);
}

TEST(TableEpoch, PathsSharingALockFileShareTheCounter) {
  ScratchDir dir;
  struct Case { std::string a, b; };
  const Case cases[] = {
      {(dir / "t").native(), (dir / "t.zarn").native()},
      {dir.path().native() + "//u.zarn", (dir / "u.zarn").native()},
  };
  for (const auto& c : cases) {
    const uint64_t start = table_epoch(c.b);
    EXPECT_EQ(bump_table_epoch(c.a), start + 1) << c.a;
    EXPECT_EQ(table_epoch(c.b), start + 1) << c.b;
  }
}

TEST(TableEpoch, ExistingLockFileBytesAreKept) {
  ScratchDir dir;
  struct Case { std::string initial; uint64_t epoch; size_t size_after; };
  const Case cases[] = {
      {"", 0, 8},
      {std::string("\x05\x01\x02", 3), 0x020105, 8},  // short file: extended with zero bytes
      {std::string("\x07\0\0\0\0\0\0\0tail", 12), 7, 12},  // only the first eight bytes count
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto table = dir / ("t" + std::to_string(n++) + ".zarn");
    const auto lock_path = table_lock_file_path(table);
    write_bytes(lock_path, c.initial);
    EXPECT_EQ(table_epoch(table), c.epoch);
    EXPECT_EQ(bump_table_epoch(table), c.epoch + 1);
    const std::string after = file_bytes(lock_path);
    ASSERT_EQ(after.size(), c.size_after);
    EXPECT_EQ(stored_counter(lock_path), c.epoch + 1);
    EXPECT_EQ(after.substr(8), c.initial.size() > 8 ? c.initial.substr(8) : "");
  }
}

TEST(TableEpoch, TablesWithoutALockFileCountInProcess) {
  ScratchDir dir;
  WorkingDirectory in_dir(dir.path());
  // An in-memory table (whose relative lock file would land in the working
  // directory) and a table in a directory that does not exist.
  const std::string unique = dir.path().filename().native();
  for (const std::string& table : {"zarndb_memory:" + unique + ".zarn", "missing/" + unique + ".zarn"}) {
    EXPECT_EQ(table_epoch(table), 0u) << table;
    for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(bump_table_epoch(table), i) << table;
    EXPECT_EQ(table_epoch(table), 3u) << table;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(is_memory_table_path("zarndb_memory:db/t"));
  EXPECT_FALSE(is_memory_table_path("db/zarndb_memory:t"));
}

TEST(TableEpoch, ReplacedLockFileIsFollowedByEveryProcess) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const auto lock_path = table_lock_file_path(table);
  Signal removed;
  // A process that starts after the lock file is gone creates a new one.
  pid_t child = spawn_child([&] {
    removed.wait();
    return table_epoch(table) == 0 && bump_table_epoch(table) == 1 ? 0 : 1;
  });
  bump_table_epoch(table);
  EXPECT_EQ(bump_table_epoch(table), 2u);
  std::filesystem::remove(lock_path);
  EXPECT_EQ(table_epoch(table), 2u);  // a missing file is not brought back by a read
  removed.send();
  ASSERT_EQ(wait_child(child), 0);

  // This process moves to the new file, raising its count above every value
  // seen before (2), so no cache can take the new file's count for an old one.
  EXPECT_EQ(table_epoch(table), 3u);
  EXPECT_EQ(bump_table_epoch(table), 4u);
  EXPECT_EQ(stored_counter(lock_path), 4u);
}

TEST(CounterCheckScope, ValuesStayCurrentAndAReplacedFileIsFollowedOnceItEnds) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const auto lock_path = table_lock_file_path(table);
  EXPECT_EQ(bump_table_epoch(table), 1u);
  {
    CounterCheckScope statement;
    EXPECT_EQ(table_epoch(table), 1u);
    {
      CounterCheckScope nested;
    }
    // Another process's write shows within the statement.
    pid_t child = spawn_child([&] { return bump_table_epoch(table) == 2 ? 0 : 1; });
    ASSERT_EQ(wait_child(child), 0);
    EXPECT_EQ(table_epoch(table), 2u);
    // A lock file put in place mid-statement (renamed over the old one, which
    // stays mapped, so the new one has an inode of its own) is the next
    // statement's to follow.
    write_bytes(dir / "fresh.lock", std::string(8, '\0'));
    std::filesystem::rename(dir / "fresh.lock", lock_path);
    EXPECT_EQ(table_epoch(table), 2u);
  }
  EXPECT_EQ(table_epoch(table), 3u);
  EXPECT_EQ(stored_counter(lock_path), 3u);
}

TEST(EpochDeferral, NestedScopesBumpOnceAtTheOutermostEnd) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const uint64_t start = table_epoch(table);
  const uint64_t generation = global_write_generation();
  {
    auto outer = defer_epoch_bumps(table);
    {
      auto inner = defer_epoch_bumps(table);
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(mark_deferred_write(table));
      EXPECT_EQ(note_table_write(table), start);
    }
    EXPECT_EQ(table_epoch(table), start);
    EXPECT_TRUE(mark_epoch_dirty(table));
  }
  EXPECT_EQ(table_epoch(table), start + 1);
  EXPECT_EQ(global_write_generation(), generation + 1);

  { auto unused = defer_epoch_bumps(table); }
  EXPECT_EQ(table_epoch(table), start + 1);
  EXPECT_FALSE(mark_deferred_write(table));
  EXPECT_EQ(note_table_write(table), start + 2);
}

TEST(EpochDeferral, ScopeCoversOnlyItsPathAndThread) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const auto other = dir / "other.zarn";
  const uint64_t start = table_epoch(table);
  {
    auto scope = defer_epoch_bumps(dir.path().native() + "//t.zarn");  // the same path
    EXPECT_TRUE(mark_deferred_write(table));
    EXPECT_FALSE(mark_deferred_write(other));
    bool marked_elsewhere = true;
    std::thread([&] {
      marked_elsewhere = mark_deferred_write(table);
      note_table_write(table);
    }).join();
    EXPECT_FALSE(marked_elsewhere);
    EXPECT_EQ(table_epoch(table), start + 1);  // the other thread's write counted at once
  }
  EXPECT_EQ(table_epoch(table), start + 2);
}


// A commit's steps, made on its thread inside its scope (the deferral scope
// ending inside it too), are left out; any other step of this process, or of
// another thread meanwhile, counts as a write outside the commits.
TEST(CounterMark, TellsCommitStepsFromOtherWritesOfThisProcess) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const auto other = dir / "other.zarn";
  const CounterMark mark = counter_mark(table);
  {
    CommitIncrementsScope commit(table);
    bump_table_epoch(table);
    auto scope = defer_epoch_bumps(table);
    EXPECT_TRUE(mark_deferred_write(table));
    bump_table_epoch(other);  // another table's step is no step of this one's commit
  }
  EXPECT_EQ(table_epoch(table), mark.counter + 2);
  EXPECT_FALSE(written_outside_commits(table, mark));
  EXPECT_FALSE(moved_by_other_processes(table, mark));
  EXPECT_TRUE(written_outside_commits(other, CounterMark{}));

  {
    CommitIncrementsScope commit(table);
    std::thread([&] { note_table_write(table); }).join();
  }
  EXPECT_TRUE(written_outside_commits(table, mark));
  EXPECT_FALSE(moved_by_other_processes(table, mark));

  const CounterMark later = counter_mark(table);
  note_table_write(table);
  EXPECT_TRUE(written_outside_commits(table, later));
}

TEST(CounterMark, AnotherProcessesStepIsAWriteOutsideTheCommits) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  const CounterMark mark = counter_mark(table);
  pid_t child = spawn_child([&] {
    CommitIncrementsScope commit(table);  // a commit there is still another process's write here
    bump_table_epoch(table);
    return 0;
  });
  EXPECT_EQ(wait_child(child), 0);
  EXPECT_TRUE(written_outside_commits(table, mark));
  EXPECT_TRUE(moved_by_other_processes(table, mark));
}

}  // namespace
}  // namespace zarn::storage

// The one table object per table file per process: every entry point hands
// out the registry's owner, writes through one are seen through all, and the
// owner is opened anew only when another process changed the files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <barrier>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "query/executor/core/open_storage_cache.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_writes.h"
#include "support/child_process.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using testing::ScratchDir;
using testing::who_seq_row;

using EntryPoint = std::function<Result<SharedTable>(const std::filesystem::path&)>;

// Every way in to a table's object, by name. The writers' entries take the
// path's write lock, as their callers do.
std::vector<std::pair<std::string, EntryPoint>> entry_points() {
  auto write_locked = [](auto open) {
    return [open](const std::filesystem::path& path) -> Result<SharedTable> {
      std::unique_lock lock(table_write_lock(path));
      return open(path, Durability::Fast);
    };
  };
  return {
      {"open_table_cached", [](const auto& path) { return open_table_cached(path); }},
      {"open_table_for_write", write_locked(open_table_for_write)},
      {"open_table_shared", [](const auto& path) { return open_table_shared(path, Durability::Fast); }},
      {"open_or_register_table", [](const auto& path) { return open_or_register_table(path, Durability::Fast); }},
      {"executor cache", [](const auto& path) { return query::get_or_open_table_storage(path); }},
      {"storage object cache",
       [](const auto& path) -> Result<SharedTable> {
         static OpenTableCache cache;
         const std::string key = storage_cache_key(path.string(), "t");
         if (SharedTable hit = cache.get(key)) return hit;
         ZARN_ASSIGN_OR_RETURN(SharedTable opened, open_table_storage(path.string(), Durability::Fast));
         return cache.insert(key, opened);
       }},
  };
}

// The objects every entry point answers: all must be one.
SharedTable one_object(const std::filesystem::path& path) {
  std::set<TableStorage*> seen;
  SharedTable first;
  for (const auto& [name, open] : entry_points()) {
    auto table = open(path);
    EXPECT_TRUE(table.ok()) << name << ": " << table.error().message;
    if (!table.ok()) return nullptr;
    if (!first) first = *table;
    EXPECT_EQ(table->get(), first.get()) << name;
    seen.insert(table->get());
  }
  EXPECT_EQ(seen.size(), 1u);
  SharedTable writer = current_writer(path);
  EXPECT_EQ(writer, first);
  return first;
}

void store(const std::filesystem::path& table, std::vector<ValueRow> rows) {
  auto lock = lock_table_for_write(table);
  ASSERT_TRUE(lock.ok()) << lock.error().message;
  auto ids = store_rows(table, std::move(rows), Durability::Fast);
  ASSERT_TRUE(ids.ok()) << ids.error().message;
}

// Deletes the ids through the engine's change of rows; true when each was a
// live row.
bool delete_rows(const std::filesystem::path& table, const std::vector<int64_t>& ids) {
  auto deleted =
      change_table<uint64_t>(table, Durability::Fast, [&](TableStorage& s) { return delete_table_rows(s, ids); });
  EXPECT_TRUE(deleted.ok()) << deleted.error().message;
  return deleted.ok() && *deleted == ids.size();
}

TEST(TableOwnerRegistry, EveryEntryPointHandsOutTheOneObject) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, {who_seq_row(0, 0), who_seq_row(0, 1)});
  const SharedTable owner = one_object(table);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner->active_row_count(), 2u);
  EXPECT_EQ(one_object(table), owner);  // and again, while nothing changed
}

// A write through one entry point is seen at once through every other.
TEST(TableOwnerRegistry, WritesAreSeenThroughEveryEntryPoint) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, {who_seq_row(0, 0), who_seq_row(0, 1), who_seq_row(0, 2)});
  ASSERT_TRUE(flush_delta_log(*one_object(table)).ok());  // rows into row groups: stores take the owner

  struct Step {
    const char* what;
    std::function<void()> write;
    uint64_t rows_after;
  };
  const std::vector<Step> steps = {
      {"store", [&] { store(table, {who_seq_row(1, 0)}); }, 4},
      {"store of a batch", [&] { store(table, {who_seq_row(1, 1), who_seq_row(1, 2)}); }, 6},
      {"delete by id", [&] { EXPECT_TRUE(delete_rows(table, {1})); }, 5},
      {"a second delete", [&] { EXPECT_TRUE(delete_rows(table, {5})); }, 4},
      {"store after deletes", [&] { store(table, {who_seq_row(2, 0)}); }, 5},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    const SharedTable owner = one_object(table);
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->active_row_count(), step.rows_after);
    auto rows = table_row_count(table);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(*rows, step.rows_after);
  }
}

// Another process's write moves the counter without the owner: the next
// request opens the table anew (a replaced file, or rows appended), and
// every entry point hands out that new object.
TEST(TableOwnerRegistry, AnotherProcessesChangeGivesAFreshOwner) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, {who_seq_row(0, 0)});
  ASSERT_TRUE(flush_delta_log(*one_object(table)).ok());

  struct Case {
    const char* what;
    std::function<void()> in_child;
    uint64_t rows_after;
  };
  const std::vector<Case> cases = {
      {"rows appended", [&] { store(table, {who_seq_row(1, 0), who_seq_row(1, 1)}); }, 3},
      {"file replaced",
       [&] {
         auto lock = lock_table_for_write(table);
         if (!lock.ok() || !create_table_storage_registered(table, Durability::Fast).ok()) std::_Exit(2);
         if (!store_rows(table, {who_seq_row(2, 0)}, Durability::Fast).ok()) std::_Exit(3);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SharedTable before = one_object(table);
    ASSERT_NE(before, nullptr);
    const pid_t child = testing::spawn_child([&] {
      c.in_child();
      return ::testing::Test::HasFailure() ? 1 : 0;
    });
    ASSERT_EQ(testing::wait_child(child), 0);
    const SharedTable after = one_object(table);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->active_row_count(), c.rows_after);
  }
}

// Deletes of stored rows are saved with the store: the owner that made them
// holds nothing unwritten afterwards, so it does not outlive another
// process's deletes and write its older store over them.
TEST(TableOwnerRegistry, DeletesOfTwoProcessesAreBothKept) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, {who_seq_row(0, 0), who_seq_row(0, 1), who_seq_row(0, 2), who_seq_row(0, 3)});
  ASSERT_TRUE(flush_delta_log(*one_object(table)).ok());
  ASSERT_TRUE(delete_rows(table, {1}));
  const SharedTable owner = entered_table_owner(table);
  EXPECT_TRUE(owner == nullptr || !holds_unwritten_changes(*owner));
  const pid_t child = testing::spawn_child([&] { return delete_rows(table, {2}) ? 0 : 1; });
  ASSERT_EQ(testing::wait_child(child), 0);
  ASSERT_TRUE(delete_rows(table, {3}));
  const SharedTable after = one_object(table);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->active_row_count(), 1u);
  auto fresh = open_table_storage(table.string(), Durability::Fast);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)->active_row_count(), 1u);
}

// Threads opening one table at once, each through another entry point, end
// with one object.
TEST(TableOwnerRegistry, ThreadsOpeningOneTableAtOnceKeepOneObject) {
  ScratchDir dir;
  const auto points = entry_points();
  for (int round = 0; round < 20; ++round) {
    const auto table = dir / ("t" + std::to_string(round) + ".zarn");
    ASSERT_TRUE(create_table_storage(table.string(), Durability::Fast, {{"a", type_code::kInt64}}).ok());
    forget_table_owner(table);
    std::vector<SharedTable> got(points.size() * 2);
    std::barrier start(static_cast<std::ptrdiff_t>(got.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto opened = points[i % points.size()].second(table);
        if (opened.ok()) got[i] = *opened;
      });
    }
    for (auto& thread : threads) thread.join();
    std::set<TableStorage*> objects;
    for (const auto& table_object : got) objects.insert(table_object.get());
    EXPECT_EQ(objects.size(), 1u) << "round " << round;
    EXPECT_NE(*objects.begin(), nullptr);
    EXPECT_EQ(entered_table_owner(table).get(), *objects.begin());
  }
}

// A stale owner is swapped only where no writer of this process is inside
// the path's write lock: a reader meanwhile gets the owner as it stands.
TEST(TableOwnerRegistry, StaleOwnerIsNotSwappedUnderAWriter) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, {who_seq_row(0, 0)});
  const SharedTable owner = one_object(table);
  ASSERT_NE(owner, nullptr);
  {
    std::unique_lock writer(table_write_lock(table));
    bump_table_epoch(table);  // as another process would
    SharedTable seen;
    std::thread reader([&] {
      auto opened = open_table_cached(table);
      if (opened.ok()) seen = *opened;
    });
    reader.join();
    EXPECT_EQ(seen, owner);
  }
  auto reopened = open_table_cached(table);
  ASSERT_TRUE(reopened.ok());
  EXPECT_NE(reopened->get(), owner.get());
  EXPECT_EQ(one_object(table), *reopened);
}

// An owner retired while a writer of this process is inside (a flush lets
// go of its locks before it retires) leaves the slot empty: an object a
// reader opened before the write and entered there must stay stale after the
// writer's restamp, or the next store would hand out the writer's id again.
TEST(TableOwnerRegistry, ObjectEnteredUnderAWriterIsNotVouchedFor) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  store(table, {who_seq_row(0, 0)});
  store(table, {who_seq_row(0, 1)});
  const SharedTable owner = one_object(table);
  ASSERT_NE(owner, nullptr);
  uint64_t written = 0;
  {
    auto file_lock = lock_table_for_write(table);
    ASSERT_TRUE(file_lock.ok());
    std::unique_lock writer(table_write_lock(table));
    auto scope = defer_epoch_bumps(table);
    retire_table_owner(table);
    std::thread reader([&] { ASSERT_TRUE(open_table_cached(table).ok()); });
    reader.join();
    const std::vector<ValueRow> rows{who_seq_row(0, 2)};
    auto ids = append_rows(*owner, rows);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    ASSERT_TRUE(owner->save().ok());
    written = ids->front();
    note_table_write(table);
  }
  restamp_table_owner(table);
  auto lock = lock_table_for_write(table);
  ASSERT_TRUE(lock.ok());
  auto next = store_rows(table, {who_seq_row(0, 3)}, Durability::Fast);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_GT(next->front(), written);
}

// A write that only appended to the log keeps its owner current without a
// new look at the table file; a file changed meanwhile without the counter
// moving still shows the owner as stale to a caller that checks file times.
TEST(TableOwnerRegistry, LogAppendRestampKeepsTheFileTimeStamped) {
  struct Case {
    const char* what;
    void (*restamp)(const std::filesystem::path&);
    bool file_changed;
    bool current;
  };
  const Case cases[] = {
      {"log append", restamp_table_owner_after_log_append, false, true},
      {"log append, file changed unseen", restamp_table_owner_after_log_append, true, false},
      {"file written", restamp_table_owner, true, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const auto table = dir / "t.zarn";
    store(table, {who_seq_row(0, 0)});
    const SharedTable owner = one_object(table);
    ASSERT_NE(owner, nullptr) << c.what;
    {
      auto file_lock = lock_table_for_write(table);
      ASSERT_TRUE(file_lock.ok()) << c.what;
      std::unique_lock writer(table_write_lock(table));
      const std::vector<ValueRow> rows{who_seq_row(0, 1)};
      ASSERT_TRUE(append_rows(*owner, rows).ok()) << c.what;
      if (c.file_changed) {
        // A file time one second on: no clock granularity hides it.
        struct timespec later[2];
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &later[0]), 0);
        later[0].tv_sec += 1;
        later[1] = later[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, table.c_str(), later, 0), 0) << c.what;
      }
      c.restamp(table);
    }
    OwnerNeeds needs;
    needs.check_file_time = true;
    EXPECT_EQ(current_table_owner(table, needs) == owner, c.current) << c.what;
    EXPECT_EQ(current_table_owner(table) == owner, true) << c.what;
  }
}

// A closed database lets go of every table object of its directory that
// holds nothing unwritten (so its file is no longer mapped); an object with
// rows only in memory, and the tables of other directories, stay.
TEST(TableOwnerRegistry, ClosingADirectoryDropsOnlyItsSavedOwners) {
  ScratchDir dir;
  ScratchDir elsewhere;
  const auto saved = dir / "saved.zarn";
  const auto unsaved = dir / "unsaved.zarn";
  const auto other = elsewhere / "t.zarn";
  for (const auto& table : {saved, unsaved, other}) {
    store(table, {who_seq_row(0, 0), who_seq_row(0, 1)});
    ASSERT_NE(one_object(table), nullptr);
  }
  {
    SharedTable owner = entered_table_owner(unsaved);
    ASSERT_NE(owner, nullptr);
    std::unique_lock lock(table_write_lock(unsaved));
    const std::vector<ValueRow> rows = {who_seq_row(1, 0)};
    ASSERT_TRUE(append_rows(*owner, rows).ok());
    ASSERT_TRUE(holds_unwritten_changes(*owner));
  }
  release_closed_directory(dir.path());
  EXPECT_EQ(entered_table_owner(saved), nullptr);
  ASSERT_NE(entered_table_owner(unsaved), nullptr);
  EXPECT_NE(entered_table_owner(other), nullptr);
  // The dropped table opens again with its rows; the kept one saves its row.
  EXPECT_EQ(one_object(saved)->active_row_count(), 2u);
  ASSERT_TRUE(entered_table_owner(unsaved)->save().ok());
  EXPECT_EQ(one_object(unsaved)->active_row_count(), 3u);
}

}  // namespace
}  // namespace zarn::storage

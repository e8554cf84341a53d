// A row write stopped at each of its file calls (failed, or the process
// killed there) never leaves indexes that answer otherwise than the rows:
// either they agree with the table, or the table carries the stale mark and
// the next write rebuilds them before it checks a unique key.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/storage_engine.h"
#include "storage/durability/change_counter.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_lookups.h"
#include "storage/index/index_stale_marker.h"
#include "support/child_process.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::read_who_seq;
using testing::ScratchDir;
using testing::who_seq_row;

constexpr int64_t kStoppedSeq = 500;

// A unique hash index on seq, an ordered index on who, and three rows.
void indexed_table(const std::filesystem::path& dir) {
  {
    auto handle = get_or_load_index_manager(dir, "t");
    ASSERT_TRUE(handle.ok()) << handle.error().message;
    std::lock_guard lock((*handle)->mutex);
    IndexManager& m = (*handle)->manager;
    ASSERT_TRUE(create_index(m, "seq_u", {"seq"}, IndexKind::Hash, true, DataType::Int64).ok());
    ASSERT_TRUE(create_index(m, "who_t", {"who"}, IndexKind::BTree, false, DataType::Int64).ok());
    ASSERT_TRUE(save_index_catalog(m).ok());
  }
  auto stored = store_rows(dir / "t.zarn", {who_seq_row(1, 1), who_seq_row(2, 2), who_seq_row(3, 3)},
                           Durability::Max);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
}

Result<std::vector<uint64_t>> stopped_write(bool columns, const std::filesystem::path& table) {
  if (!columns) return store_rows(table, {who_seq_row(5, kStoppedSeq)}, Durability::Max);
  TypedColumnBatch b;
  b.integers = {{"who", {5}}, {"seq", {kStoppedSeq}}};
  return store_rows_locked(table, std::move(b), Durability::Max);
}

// The indexes as a process that opens the table now finds them.
std::shared_ptr<IndexManagerHandle> reloaded(const std::filesystem::path& dir) {
  evict_index_manager(dir / "t.zarn");
  forget_table(dir / "t.zarn");
  auto handle = get_or_load_index_manager(dir, "t");
  EXPECT_TRUE(handle.ok());
  return handle.ok() ? *handle : nullptr;
}

void expect_indexes_answer_as_rows(const std::filesystem::path& dir, const std::string& where) {
  const auto stored = read_who_seq(dir / "t.zarn");
  auto handle = reloaded(dir);
  ASSERT_TRUE(handle);
  std::lock_guard lock(handle->mutex);
  auto who = index_range_lookup(handle->manager, "who", IndexPredicate::compare(IndexPredicate::Op::Ge, Value::int64(0)));
  ASSERT_TRUE(who.ok()) << where;
  RowIds found = who.value();
  std::sort(found.begin(), found.end());
  RowIds ids(stored.ids.begin(), stored.ids.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(found, ids) << where;
  for (size_t i = 0; i < stored.ids.size(); ++i) {
    auto seq = index_range_lookup(handle->manager, "seq", IndexPredicate::eq(Value::int64(stored.cells[i].second)));
    ASSERT_TRUE(seq.ok()) << where;
    EXPECT_EQ(seq.value(), RowIds{stored.ids[i]}) << where;
  }
}

// After the stop: indexes that agree with the rows or a mark; then the next
// write rebuilds, decides the stopped row's unique key as the rows say, and
// leaves no mark.
void check_after_stop(const std::filesystem::path& dir, const std::string& where) {
  const auto table = dir / "t.zarn";
  const auto before = read_who_seq(table);
  const bool stored_stopped = std::any_of(before.cells.begin(), before.cells.end(),
                                          [](const auto& c) { return c.second == kStoppedSeq; });
  if (!table_indexes_stale(table)) expect_indexes_answer_as_rows(dir, where + " (unmarked)");
  (void)reloaded(dir);
  auto again = store_rows(table, {who_seq_row(6, kStoppedSeq)}, Durability::Max);
  EXPECT_EQ(again.ok(), !stored_stopped) << where;
  if (!again.ok()) {
    EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists) << where;
  }
  auto next = store_rows(table, {who_seq_row(7, 700)}, Durability::Max);
  ASSERT_TRUE(next.ok()) << where << ": " << next.error().message;
  EXPECT_FALSE(table_indexes_stale(table)) << where;
  expect_indexes_answer_as_rows(dir, where + " (after the next write)");
}

struct Stop {
  fs::FaultOp op;
  fs::FaultKind kind;
  const char* name;
};

const Stop kStops[] = {
    {fs::FaultOp::Write, fs::FaultKind::NoSpace, "write ENOSPC"},
    {fs::FaultOp::Sync, fs::FaultKind::Io, "sync EIO"},
    {fs::FaultOp::Rename, fs::FaultKind::Io, "rename EIO"},
    {fs::FaultOp::Write, fs::FaultKind::Kill, "killed at write"},
    {fs::FaultOp::Sync, fs::FaultKind::Kill, "killed at sync"},
    {fs::FaultOp::Rename, fs::FaultKind::Kill, "killed at rename"},
};

class StoppedIndexedWrite : public ::testing::TestWithParam<bool> {};

TEST_P(StoppedIndexedWrite, IndexesNeverAnswerOtherwiseThanTheRows) {
  const bool columns = GetParam();
  for (const Stop& stop : kStops) {
    bool reached_the_end = false;
    for (uint64_t skip = 0; skip < 200 && !reached_the_end; ++skip) {
      ScratchDir dir;
      indexed_table(dir.path());
      const std::string where = std::string(stop.name) + " #" + std::to_string(skip);
      if (stop.kind == fs::FaultKind::Kill) {
        // Exit 0: the write ran to its end without reaching the armed call.
        const pid_t child = testing::spawn_child([&] {
          const uint64_t before = fs::faults_fired();
          fs::arm_fault(stop.op, skip, stop.kind);
          (void)stopped_write(columns, dir / "t.zarn");
          const bool fired = fs::faults_fired() > before;
          fs::disarm_faults();
          return fired ? 1 : 0;
        });
        ASSERT_GT(child, 0);
        reached_the_end = testing::wait_child(child) == 0;
      } else {
        const uint64_t fired = fs::faults_fired();
        {
          fs::ScopedFault fault(stop.op, skip, stop.kind);
          (void)stopped_write(columns, dir / "t.zarn");
        }
        reached_the_end = fs::faults_fired() == fired;
      }
      check_after_stop(dir.path(), where);
    }
    EXPECT_TRUE(reached_the_end) << stop.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, StoppedIndexedWrite, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Columns" : "RowMaps"; });

TEST(IndexStaleMarker, MarkHoldsTheTextAndClearingTwiceIsFine) {
  ScratchDir dir;
  const auto table = dir / "t.zarn";
  EXPECT_FALSE(table_indexes_stale(table));
  ASSERT_TRUE(mark_table_indexes_stale(table).ok());
  EXPECT_TRUE(table_indexes_stale(table));
  auto text = fs::read_file(index_stale_marker_path(table).native());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "index maintenance incomplete\n");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(clear_table_indexes_stale(table).ok());
    EXPECT_FALSE(table_indexes_stale(table));
  }
  const std::filesystem::path memory = "zarndb_memory:marks/t.zarn";
  ASSERT_TRUE(mark_table_indexes_stale(memory).ok());
  EXPECT_TRUE(table_indexes_stale(memory));
  ASSERT_TRUE(clear_table_indexes_stale(memory).ok());
  EXPECT_FALSE(table_indexes_stale(memory));
}

// A reader remembers the table state at which it last found both marks
// clear; a mark set by a write that then changed the table file (and stopped
// before its counter moved) must still be seen, by either mark.
TEST(IndexStaleMarker, MarksSetBehindAnUnmovedCounterShowOnceTheTableFileChanges) {
  for (const bool open_mark : {true, false}) {
    SCOPED_TRACE(open_mark ? "open-write mark" : "stale file");
    ScratchDir dir;
    indexed_table(dir.path());
    const auto table = dir / "t.zarn";
    auto handle = reloaded(dir.path());
    ASSERT_TRUE(handle);
    std::lock_guard lock(handle->mutex);
    IndexManager& m = handle->manager;
    const uint64_t counter = table_epoch(table);
    ASSERT_FALSE(indexes_behind(m));
    ASSERT_FALSE(indexes_behind(m));  // answered from the remembered state
    if (open_mark) {
      // Written in place, as a writer does.
      std::fstream mark(index_write_mark_path(m.index_dir, "t"), std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(mark.is_open());
      mark << '1';
    } else {
      ASSERT_TRUE(mark_table_indexes_stale(table).ok());
    }
    // The rows the write landed: the file's time moves, its counter does not.
    const auto later = std::filesystem::last_write_time(table) + std::chrono::seconds(2);
    std::filesystem::last_write_time(table, later);
    ASSERT_EQ(table_epoch(table), counter);
    EXPECT_TRUE(indexes_behind(m));
    EXPECT_TRUE(indexes_behind(m));
    ASSERT_TRUE(clear_table_indexes_stale(table).ok());
    EXPECT_FALSE(indexes_behind(m));
  }
}

}  // namespace
}  // namespace zarn::storage

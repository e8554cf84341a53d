// Deletes, replaces, numeric updates and the save that closing a table makes,
// under injected file system failures: each either happens whole or not at
// all, a failure is reported, and the table reopens with exactly that.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/files/fs_faults.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/table_owner_registry.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/table/merging_reader.h"
#include "storage/table/table_storage.h"
#include "storage/table/table_writes.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::storage {
namespace {

using data::Value;
using testing::ScratchDir;
using testing::who_seq_row;
using Rows = std::map<uint64_t, int64_t>;  // id -> seq

// The live rows with their seq, as a new object reads them.
Rows live_rows(const std::filesystem::path& table, Durability durability) {
  // Dropping the caches first makes the open below read the table from its files, so the rows
  // compared are those that were kept, not those an object in memory believes in.
  invalidate_engine_caches(table);
  Rows out;
  auto s = open_table_storage(table.string(), durability);
  EXPECT_TRUE(s.ok()) << s.error().message;
  // The function returns a value, so a fatal gtest assertion cannot be used here. A failed open or
  // read is recorded by EXPECT and comes back as an empty map.
  if (!s.ok()) return out;
  auto batch = read_rows_to_arrow(**s, std::vector<std::string>{"_id", "seq"}, 0, std::nullopt);
  EXPECT_TRUE(batch.ok()) << batch.error().message;
  if (!batch.ok() || (*batch)->num_rows() == 0) return out;
  auto ids = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("_id"));
  auto seqs = std::static_pointer_cast<arrow::Int64Array>((*batch)->GetColumnByName("seq"));
  for (int64_t i = 0; i < ids->length(); ++i) {
    // emplace yields false for an id already in the map. Without this check a row stored twice
    // under one id would vanish in the map and the comparison would still pass.
    EXPECT_TRUE(out.emplace(ids->Value(i), seqs->Value(i)).second) << "id " << ids->Value(i) << " read twice";
  }
  return out;
}

// A change of the rows and what the rows are once it happened.
struct Change {
  // Each entry pairs the real change with its model: run must return ok only if the one row was
  // changed, and expect makes the same change to the map that the table is then compared with.
  const char* name;
  std::function<Status(const std::filesystem::path&, Durability, uint64_t id)> run;
  std::function<void(Rows&, uint64_t id)> expect;
};

Status deleted(Result<uint64_t> n) {
  if (!n.ok()) return n.error();
  // A delete that finds no row succeeds with a count of 0. Turning that into an error keeps a lost
  // target from passing as a change that was made.
  return *n == 1 ? ok_status() : other_error("deleted {} rows", *n);
}

const Change kChanges[] = {
    {"delete",
     [](const auto& path, Durability d, uint64_t id) {
       const int64_t ids[] = {static_cast<int64_t>(id)};
       return deleted(change_table<uint64_t>(path, d, [&](TableStorage& t) { return delete_table_rows(t, ids); }));
     },
     [](Rows& rows, uint64_t id) { rows.erase(id); }},
    {"replace",
     [](const auto& path, Durability d, uint64_t id) -> Status {
       // live_rows reads seq but not who, so the -1 in seq is what shows that the row was
       // replaced.
       auto r = change_table<bool>(path, d, [&](TableStorage& t) { return replace_table_row(t, id, who_seq_row(7, -1)); });
       if (!r.ok()) return r.error();
       return *r ? ok_status() : other_error("no row {}", id);
     },
     [](Rows& rows, uint64_t id) { rows[id] = -1; }},
    {"numeric update",
     [](const auto& path, Durability d, uint64_t id) -> Status {
       // ids and values run in parallel, one cell for one row here, and entry 0 of the result
       // tells whether that row was found.
       const int64_t ids[] = {static_cast<int64_t>(id)};
       const Value values[] = {Value::int64(-2)};
       auto r = change_table<std::vector<int>>(path, d, [&](TableStorage& t) {
         return update_numeric_cells(t, ids, "seq", type_code::kInt64, values);
       });
       if (!r.ok()) return r.error();
       return r->at(0) == 1 ? ok_status() : other_error("no row {}", id);
     },
     [](Rows& rows, uint64_t id) { rows[id] = -2; }},
};

class InjectedChangeFaults : public ::testing::TestWithParam<Durability> {};

// Each pair of change and injection gets its own table of 12 rows and six rounds. Round skip lets
// that many calls of the operation pass before the failure, and works on its own row, so that no
// round depends on a row an earlier one deleted.
TEST_P(InjectedChangeFaults, AChangeHappensWholeOrNotAtAll) {
  const Durability durability = GetParam();
  const struct {
    fs::FaultOp op;
    fs::FaultKind kind;
  } injections[] = {{fs::FaultOp::Write, fs::FaultKind::NoSpace},
                    {fs::FaultOp::Write, fs::FaultKind::ShortWrite},
                    {fs::FaultOp::Sync, fs::FaultKind::Io},
                    {fs::FaultOp::Rename, fs::FaultKind::Io},
                    {fs::FaultOp::Truncate, fs::FaultKind::Io}};
  for (const Change& change : kChanges) {
    for (const auto& injection : injections) {
      ScratchDir dir;
      const auto table = dir / "t.zarn";
      // Rows in row groups, then rows in the pending-row log.
      std::vector<ValueRow> first;
      for (int64_t s = 0; s < 6; ++s) first.push_back(who_seq_row(0, s));
      ASSERT_TRUE(store_rows(table, first, durability).ok());
      for (int64_t s = 6; s < 12; ++s) ASSERT_TRUE(store_rows(table, {who_seq_row(0, s)}, durability).ok());
      Rows expected = live_rows(table, durability);
      ASSERT_EQ(expected.size(), 12u);
      uint64_t target = 1;
      // The targets are ids 1, 3, 5, 7, 9 and 11: the first three were stored by the call with six
      // rows, the last three by the calls with one row each, so both kinds of stored row are
      // changed.
      for (uint64_t skip = 0; skip < 6; ++skip, target += 2) {
        const std::string where = std::string(change.name) + ", fault " + std::to_string(int(injection.op)) + "/" +
                                  std::to_string(int(injection.kind)) + " at call " + std::to_string(skip);
        // The count runs on across rounds, so only its difference tells whether this round's fault
        // fired.
        const uint64_t fired_before = fs::faults_fired();
        // The fault lives as long as this lambda. It must be gone before live_rows and the retry,
        // or they could meet it too.
        Status done = [&] {
          fs::ScopedFault fault(injection.op, skip, injection.kind);
          return change.run(table, durability, target);
        }();
        Rows changed = expected;
        change.expect(changed, target);
        const Rows now = live_rows(table, durability);
        // Success is also possible when the change makes fewer calls than skip and the fault is
        // not reached. Either way the whole change must then be in the table.
        if (done.ok()) {
          ASSERT_EQ(now, changed) << where;
        } else {
          // An error is accepted only if the fault fired in this round; an error without one has
          // another cause and fails the test.
          EXPECT_NE(fs::faults_fired(), fired_before) << where << ": " << done.error().message;
          // Told it failed, the caller may try again: the change must not
          // have happened in part.
          ASSERT_TRUE(now == expected || now == changed) << where << ": " << done.error().message;
          // The retry is made only when nothing changed. After a delete that took effect despite
          // its error, a second one would find 0 rows and be reported as failed by deleted().
          if (now == expected) {
            Status retried = change.run(table, durability, target);
            ASSERT_TRUE(retried.ok()) << where << ": the retry failed: " << retried.error().message;
            ASSERT_EQ(live_rows(table, durability), changed) << where << ", after the retry";
          }
        }
        // All ways through the round end with the table equal to changed, so it is the next
        // round's starting point: after deletes of ids 1 and 3, ten rows are expected.
        expected = changed;
      }
    }
  }
}

// Closing saves a table's unwritten rows under its lock; a save that fails
// keeps them for the next try, which stores them once.
TEST_P(InjectedChangeFaults, AFailedSaveOfUnwrittenRowsKeepsThemForTheNextTry) {
  const Durability durability = GetParam();
  for (fs::FaultOp op : {fs::FaultOp::Write, fs::FaultOp::Sync, fs::FaultOp::Rename, fs::FaultOp::Truncate}) {
    for (uint64_t skip = 0; skip < 4; ++skip) {
      ScratchDir dir;
      const auto table = dir / "t.zarn";
      ASSERT_TRUE(store_rows(table, {who_seq_row(0, 0)}, durability).ok());
      auto owner = open_table_for_write(table, durability);
      ASSERT_TRUE(owner.ok()) << owner.error().message;
      std::shared_ptr<TableStorage> s = *owner;
      // Takes the table's lock first and the in-process write lock second, the same order as the
      // append below, and holds both until the save returns. A lock that cannot be had is returned
      // as the error.
      auto save = [&]() -> Status {
        ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(table));
        std::unique_lock write_lock(table_write_lock(table));
        return save_kept_table(*s);
      };
      std::vector<uint64_t> ids;
      {
        // The block gives both locks back before save() asks for them again.
        auto lock = lock_table_for_write(table);
        ASSERT_TRUE(lock.ok());
        std::unique_lock write_lock(table_write_lock(table));
        auto appended = append_rows(*s, std::vector<ValueRow>{who_seq_row(0, 1), who_seq_row(0, 2)});
        ASSERT_TRUE(appended.ok()) << appended.error().message;
        // The ids are handed out before the rows reach the file, and a failed save followed by
        // another must still store the rows under these ids.
        ids = *appended;
      }
      Status failed = [&] {
        fs::ScopedFault fault(op, skip, fs::FaultKind::Io);
        return save();
      }();
      const std::string where = "op " + std::to_string(int(op)) + " at call " + std::to_string(skip);
      // Nothing is asked of a first save that succeeded, since the fault may lie past its last
      // call.
      if (!failed.ok()) EXPECT_TRUE(holds_unwritten_changes(*s)) << where;
      // This save runs without a fault, and also when the first one succeeded: then it must add
      // nothing.
      ASSERT_TRUE(save().ok()) << where;
      EXPECT_FALSE(holds_unwritten_changes(*s)) << where;
      s.reset();
      // With the owner forgotten, live_rows opens the table anew and sees what was saved. The map
      // must hold three entries exactly, so a row saved twice shows up as an extra id or as an id
      // read twice.
      forget_table_owner(table);
      EXPECT_EQ(live_rows(table, durability), (Rows{{1, 0}, {ids[0], 1}, {ids[1], 2}})) << where;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Durabilities, InjectedChangeFaults,
                         ::testing::Values(Durability::Fast, Durability::Safe, Durability::Max));

}  // namespace
}  // namespace zarn::storage

// TRUNCATE and INSERT OVERWRITE over a table with pending rows, deletes and
// cell updates beside its file: each rename of the statement fails in turn
// (standing in for a crash at that point), and the table read afresh from
// disk holds the old rows whole or the new ones, never old side data
// replayed onto the new file.
#include <gtest/gtest.h>

#include "common/files/fs_faults.h"
#include "storage/durability/table_wal.h"
#include "storage/file/log/wal_recovery.h"
#include "support/sql_scratch.h"

namespace zarn::query {
namespace {

using Rows = testing::KeyValueRows;

class TableReplace : public ::testing::Test {
 protected:
  Result<ExecutionResult> run(const std::string& sql) { return db_.run(sql); }
  void ok(const std::string& sql) { db_.ok(sql); }
  Rows rows() { return db_.rows("t"); }
  void forget() { db_.forget(); }

  // Stored rows, then pending ones: logged rows, a delete and a cell update.
  void fill() {
    ok("DROP TABLE IF EXISTS t");
    ok("CREATE TABLE t (k INT, v INT)");
    ok("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)");
    ok("INSERT INTO t VALUES (4, 40)");
    ok("DELETE FROM t WHERE k = 1");
    ok("UPDATE t SET v = 99 WHERE k = 2");
  }

  bool side_files() {
    const std::string t = (db_.dir() / "t.zarn").string();
    auto logged = storage::wal_needs_replay(storage::wal_path(t));
    return std::filesystem::exists(t + ".delta") || std::filesystem::exists(t + ".deltastore") || !logged.ok() ||
           *logged;
  }

  testing::SqlScratch db_{{"t", "src"}};
};

TEST_F(TableReplace, AFailureAtEveryRenameLeavesTheOldRowsOrTheNew) {
  ok("CREATE TABLE src (k INT, v INT)");
  ok("INSERT INTO src VALUES (7, 70), (8, 80)");
  const Rows old_rows = {{2, 99}, {3, 30}, {4, 40}};
  struct Case {
    const char* sql;
    Rows after;
  };
  const Case cases[] = {{"TRUNCATE TABLE t", {}}, {"INSERT OVERWRITE TABLE t SELECT k, v FROM src", {{7, 70}, {8, 80}}}};
  for (const Case& c : cases) {
    std::vector<bool> side_files_at_failure;
    for (uint64_t skip = 0;; ++skip) {
      fill();
      ASSERT_EQ(rows(), old_rows);
      Status st = [&]() -> Status {
        fs::ScopedFault fault(fs::FaultOp::Rename, skip, fs::FaultKind::Io);
        auto r = run(c.sql);
        return r.ok() ? ok_status() : Status(std::move(r).error());
      }();
      side_files_at_failure.push_back(!st.ok() && side_files());
      forget();
      EXPECT_EQ(rows(), st.ok() ? c.after : old_rows) << c.sql << ", rename " << skip << " failed: "
                                                     << (st.ok() ? "none" : st.error().message);
      if (st.ok()) break;
      ASSERT_LT(skip, 20u);
    }
    // The last rename is the new file's: by then the old file alone holds
    // the old rows, so a crash right after it has nothing to replay.
    ASSERT_GE(side_files_at_failure.size(), 2u);
    EXPECT_FALSE(side_files_at_failure[side_files_at_failure.size() - 2]) << c.sql;
    side_files_at_failure.clear();
  }
}

}  // namespace
}  // namespace zarn::query

// COMMIT of a transaction over two tables while each file write, sync and
// rename of it fails in turn: read afresh from disk (as a new process would,
// settling what the commit left), both tables show the whole commit or
// neither does, and a commit reported as not committed changed neither.
#include <gtest/gtest.h>

#include "common/fs_faults.h"
#include "query/executor/txn/txn_statements.h"
#include "support/sql_scratch.h"
#include "txn/manager.h"

namespace zarn::query {
namespace {

using testing::SqlScratch;
using Rows = testing::KeyValueRows;

class CommitOverTables : public ::testing::Test {
 protected:
  void in_txn(uint64_t txn, const std::string& sql) {
    auto r = execute_in_transaction(db_.context(), txn, sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  // Table a holds stored rows; table b is filled by `b_setup`.
  void fill(const std::vector<std::string>& b_setup) {
    for (const char* t : {"a", "b"}) {
      db_.ok(std::string("DROP TABLE IF EXISTS ") + t);
      db_.ok(std::string("CREATE TABLE ") + t + " (k INT, v INT)");
    }
    db_.ok("INSERT INTO a VALUES (1, 10), (2, 20)");
    for (const auto& sql : b_setup) db_.ok(sql);
  }

  SqlScratch db_{{"a", "b"}};
};

// Table b as a commit may find it: with stored rows, without a file yet (a
// table created in SQL gets one at its first write), with a file but no
// live row.
struct TableStart {
  const char* name;
  std::vector<std::string> setup;
  Rows before;
  Rows after;
};

TEST_F(CommitOverTables, AFailureAtAnyFileStepLeavesBothTablesWholeOrUnchanged) {
  const Rows before = {{1, 10}, {2, 20}};
  const Rows after = {{2, 99}, {3, 30}};
  const TableStart starts[] = {
      {"stored rows", {"INSERT INTO b VALUES (1, 10), (2, 20)"}, before, after},
      {"no file yet", {}, {}, {{3, 30}}},
      {"no live row", {"INSERT INTO b VALUES (1, 10)", "DELETE FROM b WHERE k = 1"}, {}, {{3, 30}}},
  };
  for (const TableStart& start : starts) {
    for (fs::FaultOp op : {fs::FaultOp::Write, fs::FaultOp::Sync, fs::FaultOp::Rename}) {
      for (uint64_t skip = 0;; ++skip) {
        fill(start.setup);
        const uint64_t txn = txn::begin_txn(false);
        for (const char* t : {"a", "b"}) {
          in_txn(txn, std::string("INSERT INTO ") + t + " VALUES (3, 30)");
          in_txn(txn, std::string("UPDATE ") + t + " SET v = 99 WHERE k = 2");
          in_txn(txn, std::string("DELETE FROM ") + t + " WHERE k = 1");
        }
        Status st = [&]() -> Status {
          fs::ScopedFault fault(op, skip, fs::FaultKind::Io);
          auto r = commit_in_context(db_.context(), txn);
          return r.ok() ? ok_status() : Status(std::move(r).error());
        }();
        const std::string what = std::string(start.name) + ", fault " + std::to_string(int(op)) + " after " +
                                 std::to_string(skip) + ": " + (st.ok() ? "committed" : st.error().message);
        db_.forget();
        const Rows a = db_.rows("a");
        const Rows b = db_.rows("b");
        EXPECT_TRUE((a == before && b == start.before) || (a == after && b == start.after)) << what;
        if (st.ok()) {
          EXPECT_EQ(a, after) << what;
        } else if (st.error().message.find("not_committed") != std::string::npos) {
          EXPECT_EQ(a, before) << what;
        }
        if (st.ok()) break;
        ASSERT_LT(skip, 60u) << what;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::query

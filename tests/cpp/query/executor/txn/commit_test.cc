// COMMIT of a transaction over two tables while each file write, sync and
// rename of it fails in turn: read afresh from disk (as a new process would,
// settling what the commit left), both tables show the whole commit or
// neither does, and a commit reported as not committed changed neither.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>

#include "common/fs_faults.h"
#include "query/executor/context.h"
#include "query/executor/entry.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/txn/txn_statements.h"
#include "storage/engine/storage_engine.h"
#include "support/scratch_dir.h"
#include "txn/manager.h"

namespace zarn::query {
namespace {

using testing::ScratchDir;
using Rows = std::vector<std::pair<int64_t, int64_t>>;

class CommitOverTables : public ::testing::Test {
 protected:
  void TearDown() override { forget(); }

  void forget() {
    for (const char* name : {"a.zarn", "b.zarn"}) {
      evict_table_storage(dir_ / name);
      storage::forget_table(dir_ / name);
    }
  }

  ExecutionContext context() const {
    ExecutionContext ctx;
    ctx.base_dir = dir_.path();
    ctx.default_table_path = dir_ / "a.zarn";
    ctx.durability = 1;
    ctx.session = session_;
    return ctx;
  }

  Result<ExecutionResult> run(const std::string& sql) { return execute_in_context(context(), sql); }

  void in_txn(uint64_t txn, const std::string& sql) {
    auto r = execute_in_transaction(context(), txn, sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  void ok(const std::string& sql) {
    auto r = run(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
  }

  Rows rows(const std::string& table) {
    auto r = run("SELECT k, v FROM " + table);
    EXPECT_TRUE(r.ok()) << r.error().message;
    if (!r.ok()) return {};
    auto b = *execution_result_to_batch(std::move(*r));
    auto k = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("k"));
    auto v = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("v"));
    Rows out;
    for (int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(k->Value(i), v->Value(i));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Table a holds stored rows; table b is filled by `b_setup`.
  void fill(const std::vector<std::string>& b_setup) {
    for (const char* t : {"a", "b"}) {
      ok(std::string("DROP TABLE IF EXISTS ") + t);
      ok(std::string("CREATE TABLE ") + t + " (k INT, v INT)");
    }
    ok("INSERT INTO a VALUES (1, 10), (2, 20)");
    for (const auto& sql : b_setup) ok(sql);
  }

  ScratchDir dir_;
  std::shared_ptr<Session> session_ = std::make_shared<Session>();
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
          auto r = commit_in_context(context(), txn);
          return r.ok() ? ok_status() : Status(std::move(r).error());
        }();
        const std::string what = std::string(start.name) + ", fault " + std::to_string(int(op)) + " after " +
                                 std::to_string(skip) + ": " + (st.ok() ? "committed" : st.error().message);
        forget();
        const Rows a = rows("a");
        const Rows b = rows("b");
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

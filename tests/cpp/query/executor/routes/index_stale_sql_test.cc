// SQL writes of an indexed table killed at each of their file calls: read
// afresh, as a new process would, an indexed WHERE answers as the general
// road does, the next write decides a unique key as the rows say, and no
// stale mark is left after it.
#include <gtest/gtest.h>

#include <string>

#include "common/files/fs_faults.h"
#include "storage/index/index_cache.h"
#include "storage/index/index_stale_marker.h"
#include "support/child_process.h"
#include "support/sql_scratch.h"

namespace zarn::query {
namespace {

using Rows = testing::KeyValueRows;

class KilledIndexedWrite : public ::testing::Test {
 protected:
  void ok(const std::string& sql) { db_.ok(sql); }
  std::filesystem::path table() const { return db_.dir() / "t.zarn"; }

  void fill() {
    ok("DROP TABLE IF EXISTS t");
    ok("CREATE TABLE t (k INT, v INT)");
    ok("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30), (4, 20)");
    ok("CREATE INDEX iv ON t (v)");
    ok("CREATE UNIQUE INDEX ik ON t (k)");
  }

  Rows answer(const std::string& sql) {
    auto r = db_.run(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
    if (!r.ok()) return {};
    auto b = *execution_result_to_batch(std::move(*r));
    auto k = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("k"));
    auto v = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName("v"));
    Rows out;
    for (int64_t i = 0; i < b->num_rows(); ++i) out.emplace_back(k->Value(i), v->Value(i));
    std::sort(out.begin(), out.end());
    return out;
  }

  void expect_index_reads_as_general(const std::string& where) {
    for (int v : {10, 20, 30, 70, 99}) {
      const std::string sql = "SELECT k, v FROM t WHERE v = " + std::to_string(v);
      const Rows routed = answer(sql);
      ok("SET VARIABLE zarn_index_routes = 'off'");
      const Rows general = answer(sql);
      ok("SET VARIABLE zarn_index_routes = 'on'");
      EXPECT_EQ(routed, general) << where << ": " << sql;
    }
  }

  // What this process holds of the table goes, as if it were a new one.
  void forget() {
    db_.forget();
    storage::evict_index_manager(table());
  }

  testing::SqlScratch db_{{"t", "src"}};
};

TEST_F(KilledIndexedWrite, IndexedReadsAndUniqueKeysFollowTheRows) {
  ok("CREATE TABLE src (k INT, v INT)");
  ok("INSERT INTO src VALUES (5, 70), (6, 70)");
  const char* statements[] = {
      "INSERT INTO t VALUES (5, 99)",
      "UPDATE t SET v = 99, k = 5 WHERE k = 2",
      "DELETE FROM t WHERE v = 20",
      "TRUNCATE TABLE t",
      "INSERT OVERWRITE TABLE t SELECT k, v FROM src",
  };
  const fs::FaultOp ops[] = {fs::FaultOp::Write, fs::FaultOp::Sync, fs::FaultOp::Rename};
  for (const char* statement : statements) {
    for (fs::FaultOp op : ops) {
      bool reached_the_end = false;
      for (uint64_t skip = 0; skip < 300 && !reached_the_end; ++skip) {
        fill();
        forget();
        const std::string where = std::string(statement) + " killed at call #" + std::to_string(skip) + " of op " +
                                  std::to_string(static_cast<int>(op));
        const pid_t child = testing::spawn_child([&] {
          const uint64_t before = fs::faults_fired();
          fs::arm_fault(op, skip, fs::FaultKind::Kill);
          (void)db_.run(statement);
          const bool fired = fs::faults_fired() > before;
          fs::disarm_faults();
          return fired ? 1 : 0;
        });
        ASSERT_GT(child, 0);
        reached_the_end = testing::wait_child(child) == 0;
        forget();
        expect_index_reads_as_general(where);
        // k = 5 is taken exactly when a row holds it.
        const bool taken = !answer("SELECT k, v FROM t WHERE k + 0 = 5").empty();
        auto again = db_.run("INSERT INTO t VALUES (5, 1)");
        EXPECT_EQ(again.ok(), !taken) << where;
        EXPECT_FALSE(storage::table_indexes_stale(table())) << where;
        expect_index_reads_as_general(where + ", then a write");
      }
      EXPECT_TRUE(reached_the_end) << statement;
    }
  }
}

}  // namespace
}  // namespace zarn::query

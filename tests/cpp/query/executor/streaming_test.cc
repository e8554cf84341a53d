// A query run as a stream of batches: which texts stream, that the streamed
// rows and schema are the ordinary road's, and that a sink can stop it.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <memory>
#include <string>
#include <vector>

#include "query/executor/execution_result.h"
#include "query/executor/read_only.h"
#include "query/executor/streaming.h"
#include "support/sql_scratch.h"

namespace zarn::query {
namespace {

// A table whose rows all lie in its file: written by CREATE TABLE AS.
class Streaming : public ::testing::Test {
 protected:
  // Rows go into src by INSERT and reach t through CREATE TABLE AS, because rows inserted straight
  // into t would wait outside its file and keep its scans from streaming. Row i is (i, i % 7, 's'
  // + i % 5), so row 8 is (8, 1, 's3').
  void SetUp() override {
    db.ok("CREATE TABLE src (k BIGINT, v BIGINT, s TEXT)");
    std::string values;
    for (int i = 0; i < 3000; ++i)
      values += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 7) + ", 's" +
                std::to_string(i % 5) + "')";
    db.ok("INSERT INTO src VALUES " + values);
    db.ok("CREATE TABLE t AS SELECT k, v, s FROM src");
  }

  // Runs the text without streaming and wraps its one batch as a table, the reference that the
  // streamed batches are compared with.
  std::shared_ptr<arrow::Table> ordinary(const std::string& sql) {
    auto r = db.run(sql);
    EXPECT_TRUE(r.ok()) << r.error().message;
    auto batch = *execution_result_to_batch(std::move(*r));
    return *arrow::Table::FromRecordBatches(batch->schema(), {batch});
  }

  testing::SqlScratch db{{"t", "src"}};
};

TEST_F(Streaming, PlainScansStreamTheOrdinaryRowsAndOtherShapesDoNot) {
  struct Case {
    std::string sql;
    bool streams;
  };
  // The streaming cases differ in how much they keep: all 3000 rows, the 429 with v = 3, and 12
  // from the two ends of k (2990 to 2999, 0 and 1).
  const std::vector<Case> cases = {
      {"SELECT * FROM t", true},
      {"SELECT k, s FROM t WHERE v = 3", true},
      {"SELECT t.k FROM t WHERE k >= 2990 OR k < 2", true},
      {"SELECT k FROM t LIMIT 5", false},
      {"SELECT DISTINCT v FROM t", false},
      {"SELECT *, k FROM t", false},
      {"SELECT k AS b FROM t", false},
      {"SELECT k FROM t ORDER BY k", false},
      {"SELECT count(*) FROM t", false},
      {"SELECT k FROM t WHERE k + 1 > 3", false},
      {"SELECT missing FROM t", false},
      {"SELECT * FROM nothing_here", false},
      {"INSERT INTO t VALUES (1, 2, 'x')", false},
  };
  for (const auto& c : cases) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> got;
    auto outcome = execute_streaming(db.context(), c.sql, [&](const auto& batch) {
      got.push_back(batch);
      return true;
    });
    // A text that does not stream is still a success, even with an unknown column or table;
    // reporting that error is left to the ordinary run.
    ASSERT_TRUE(outcome.ok()) << c.sql << ": " << outcome.error().message;
    EXPECT_EQ(outcome->streamed, c.streams) << c.sql;
    if (!c.streams) {
      // A caller falls back to the ordinary run when streamed is false, so a batch delivered
      // before that answer would give it rows twice.
      EXPECT_TRUE(got.empty()) << c.sql;
      continue;
    }
    auto expected = ordinary(c.sql);
    // FromRecordBatches fails when a batch's schema differs from the expected one, and Equals
    // ignores how rows are split into chunks, so batch sizes are free to change.
    auto streamed = *arrow::Table::FromRecordBatches(expected->schema(), got);
    EXPECT_EQ(outcome->rows, static_cast<uint64_t>(expected->num_rows())) << c.sql;
    EXPECT_TRUE(streamed->Equals(*expected)) << c.sql;
  }
  // The INSERT above was never run.
  auto count = ordinary("SELECT count(*) AS n FROM t");
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(count->column(0)->chunk(0))->Value(0), 3000);
}

TEST_F(Streaming, ASinkThatStopsEndsTheScanAtThatBatch) {
  uint64_t seen = 0;
  int calls = 0;
  auto outcome = execute_streaming(db.context(), "SELECT * FROM t", [&](const auto& batch) {
    seen += static_cast<uint64_t>(batch->num_rows());
    ++calls;
    return false;
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->streamed);
  EXPECT_EQ(calls, 1);
  // The batch the sink refused still counts as delivered. Comparing with seen avoids fixing a
  // batch size here.
  EXPECT_EQ(outcome->rows, seen);
}

TEST_F(Streaming, RowsWaitingOutsideTheFileLeaveTheTextToTheOrdinaryRoad) {
  db.ok("INSERT INTO t VALUES (5000, 1, 'new')");
  auto outcome = execute_streaming(db.context(), "SELECT * FROM t", [](const auto&) { return true; });
  ASSERT_TRUE(outcome.ok());
  // Streaming the file alone would miss row 5000, so the scan has to decline.
  EXPECT_FALSE(outcome->streamed);
}

TEST(ReadsOnly, QueriesAndListingsReadEverythingElseWrites) {
  struct Case {
    const char* sql;
    bool reads;
  };
  // One writing statement makes the whole text a writing one, wherever it stands, and EXPLAIN
  // ANALYZE counts as a write when the statement under it is one.
  const Case cases[] = {
      {"SELECT 1", true},
      {"SELECT a FROM t UNION SELECT a FROM u", true},
      {"WITH x AS (SELECT 1 AS a) SELECT a FROM x", true},
      {"EXPLAIN SELECT * FROM t", true},
      {"SHOW TABLES", true},
      {"DESCRIBE t", true},
      {"SELECT 1; SELECT 2", true},
      {"INSERT INTO t VALUES (1)", false},
      {"SELECT 1; DELETE FROM t", false},
      {"EXPLAIN ANALYZE DELETE FROM t", false},
      {"CREATE TABLE x AS SELECT 1 AS a", false},
      {"UPDATE t SET a = 1", false},
      {"DROP TABLE t", false},
      {"SET VARIABLE x = 1", false},
  };
  for (const auto& c : cases) {
    auto r = reads_only(c.sql);
    ASSERT_TRUE(r.ok()) << c.sql << ": " << r.error().message;
    EXPECT_EQ(*r, c.reads) << c.sql;
  }
  // Text that does not parse gives an error, neither true nor false, so callers must check the
  // result before using its value.
  EXPECT_FALSE(reads_only("SELEC 1").ok());
  EXPECT_FALSE(reads_only("").ok());
}

}  // namespace
}  // namespace zarn::query

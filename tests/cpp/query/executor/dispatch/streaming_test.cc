// A query run as a stream of batches: which texts stream, that the streamed
// rows and schema are the ordinary road's, and that a sink can stop it.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <memory>
#include <string>
#include <vector>

#include "common/tasks/cancel.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/read_only.h"
#include "query/executor/dispatch/streaming.h"
#include "support/sql_scratch.h"

namespace zarn::query {
namespace {

// A table whose rows all lie in its file: written by CREATE TABLE AS.
class Streaming : public ::testing::Test {
 protected:
  // Fills src with 3000 rows: k runs from 0 to 2999, v is k % 7 and s is 's' followed by k % 5.
  // Row 10, for example, is (10, 3, 's0'). The copy into t is what the streaming tests scan,
  // because rows added by INSERT can wait outside the file.
  void SetUp() override {
    db.ok("CREATE TABLE src (k BIGINT, v BIGINT, s TEXT)");
    std::string values;
    for (int i = 0; i < 3000; ++i)
      values += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 7) + ", 's" +
                std::to_string(i % 5) + "')";
    db.ok("INSERT INTO src VALUES " + values);
    db.ok("CREATE TABLE t AS SELECT k, v, s FROM src");
  }

  // Runs the text through the ordinary executor and wraps its single batch as a table, the form in
  // which streamed batches can be compared with it.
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
  // A false entry is no failure: execute_streaming still answers ok, with `streamed` false and the
  // sink never called. That holds for the unknown column and the missing table too, whose errors
  // are left to the ordinary road.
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
    // The sink keeps each batch and returns true to ask for the next one.
    auto outcome = execute_streaming(db.context(), c.sql, [&](const auto& batch) {
      got.push_back(batch);
      return true;
    });
    ASSERT_TRUE(outcome.ok()) << c.sql << ": " << outcome.error().message;
    EXPECT_EQ(outcome->streamed, c.streams) << c.sql;
    if (!c.streams) {
      EXPECT_TRUE(got.empty()) << c.sql;
      continue;
    }
    auto expected = ordinary(c.sql);
    // Building the table on the ordinary schema checks the streamed schema as well, since Arrow
    // refuses batches whose schema differs. Equals then compares values without regard to how the
    // rows are split into batches.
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
    // Returning false ends the scan but is not an error. The batch just handed over still counts,
    // so outcome->rows must equal the rows seen here.
    return false;
  });
  ASSERT_TRUE(outcome.ok()) << outcome.error().message;
  EXPECT_TRUE(outcome->streamed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(outcome->rows, seen);
}

TEST_F(Streaming, RowsWaitingOutsideTheFileLeaveTheTextToTheOrdinaryRoad) {
  // The same SELECT streams in the case list above; this one waiting row is all that changes the
  // answer.
  db.ok("INSERT INTO t VALUES (5000, 1, 'new')");
  auto outcome = execute_streaming(db.context(), "SELECT * FROM t", [](const auto&) { return true; });
  ASSERT_TRUE(outcome.ok());
  EXPECT_FALSE(outcome->streamed);
}

// A table of several row groups (written whole by CREATE TABLE AS), with
// NULLs in two columns.
class StreamingGroups : public Streaming {
 protected:
  void SetUp() override {
    // The base set-up must come first, because big is built from its src table.
    Streaming::SetUp();
    // Joins 3000 rows of a with the 70 rows of b below 70, giving 210,000 rows. k is a.k * 100 +
    // b.k, so a.k = 2 and b.k = 7 give k = 207 with v NULL. s is NULL where a.k is a multiple of
    // 13.
    db.ok("CREATE TABLE big AS SELECT a.k * 100 + b.k AS k, CASE WHEN b.k = 7 THEN NULL ELSE a.v END AS v, "
          "CASE WHEN a.k % 13 = 0 THEN NULL ELSE b.s END AS s FROM src a CROSS JOIN src b WHERE b.k < 70");
  }

  // Every batch the stream gives, checked against the ordinary road.
  std::vector<std::shared_ptr<arrow::RecordBatch>> streamed_as_ordinary(const std::string& sql) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> got;
    auto outcome = execute_streaming(db.context(), sql, [&](const auto& batch) {
      got.push_back(batch);
      return true;
    });
    EXPECT_TRUE(outcome.ok()) << sql << ": " << outcome.error().message;
    // A failed outcome has no row count to read, so the batches gathered so far go back before any
    // comparison.
    if (!outcome.ok()) return got;
    EXPECT_TRUE(outcome->streamed) << sql;
    auto expected = ordinary(sql);
    // Batches are joined in the order they arrived, so a group that is repeated, missing or out of
    // place makes the comparison fail.
    auto streamed = *arrow::Table::FromRecordBatches(expected->schema(), got);
    EXPECT_EQ(outcome->rows, static_cast<uint64_t>(expected->num_rows())) << sql;
    EXPECT_TRUE(streamed->Equals(*expected)) << sql;
    return got;
  }
};

TEST_F(StreamingGroups, EveryRowGroupArrivesOnceInFileOrder) {
  const std::vector<std::string> cases = {
      "SELECT * FROM big",
      "SELECT k, s FROM big WHERE v = 3",
      "SELECT s, v FROM big WHERE k < 1000 OR k > 200000",
      "SELECT v, k FROM big WHERE k >= 90000 AND k < 190000",  // rows on both sides of two group edges
  };
  for (const auto& sql : cases) {
    const auto got = streamed_as_ordinary(sql);
    // With a single batch the order of arrival would go untested, so each query has to deliver at
    // least two.
    EXPECT_GT(got.size(), 1u) << sql;
  }
}

TEST_F(StreamingGroups, ASinkThatStopsOrACancelEndsTheScanEarly) {
  int calls = 0;
  auto stopped = execute_streaming(db.context(), "SELECT * FROM big", [&](const auto&) {
    ++calls;
    return false;
  });
  // A stop asked for by the sink leaves an ok outcome, unlike the cancel below, which ends in an
  // Interrupted error.
  ASSERT_TRUE(stopped.ok()) << stopped.error().message;
  EXPECT_TRUE(stopped->streamed);
  EXPECT_EQ(calls, 1);

  auto token = std::make_shared<CancelToken>();
  // The token is set on a copy of the context and captured by the sink, so the sink can cancel the
  // very scan that is calling it.
  ExecutionContext ctx = db.context();
  ctx.cancel = token;
  calls = 0;
  auto cancelled = execute_streaming(ctx, "SELECT * FROM big", [&](const auto&) {
    ++calls;
    // The sink cancels and yet returns true, so only the token can end the scan. The single call
    // shows that no further batch is delivered after the cancel.
    token->cancel();
    return true;
  });
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().kind, ErrorKind::Interrupted);
  EXPECT_EQ(calls, 1);
}

TEST(ReadsOnly, QueriesAndListingsReadEverythingElseWrites) {
  struct Case {
    const char* sql;
    bool reads;
  };
  // One writing statement makes the whole text a write, as in "SELECT 1; DELETE FROM t". EXPLAIN
  // ANALYZE of a DELETE counts as a write, and so does SET VARIABLE, though it touches no table.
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
  // A text that does not parse gives an error, not false, so callers must check ok() before
  // reading the answer.
  EXPECT_FALSE(reads_only("SELEC 1").ok());
  EXPECT_FALSE(reads_only("").ok());
}

}  // namespace
}  // namespace zarn::query

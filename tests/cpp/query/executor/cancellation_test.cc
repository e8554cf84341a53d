// A cancelled statement stops in its long loops with "query cancelled" and
// writes nothing. The statements run below the entry (which refuses a
// cancelled statement before it starts), so each reaches the loops of its
// kind with the token already set.
#include <gtest/gtest.h>

#include <string>

#include "common/tasks/cancel.h"
#include "query/executor/core/statement_road.h"
#include "query/sql_parser/parser.h"
#include "support/sql_scratch.h"

namespace zarn::query {
namespace {

// Runs SQL whose cancel token is set before execution and checks that the statement fails with
// "query cancelled" and that a write changes no rows. SetUp fills two tables through the scratch
// database. run_cancelled then binds a context holding the cancelled token, parses the text and
// executes it directly, so the token is noticed during the work itself. Plain reads through db_
// before and after show the stored state, and the last test goes through execute_in_context
// instead.
class Cancellation : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.ok("CREATE TABLE t (k INT, v INT, s TEXT)");
    db_.ok("CREATE TABLE u (k INT, v INT, s TEXT)");
    for (int table = 0; table < 2; ++table) {
      // k counts up from 0 without repeats and v is i % 97, so i = 98 gives (98, 1, 'text 98').
      // Grouping t by v therefore makes 97 groups, and grouping it by s makes 10000.
      const int rows = table == 0 ? 10000 : 300;
      std::string sql = std::string("INSERT INTO ") + (table == 0 ? "t" : "u") + " VALUES ";
      for (int i = 0; i < rows; ++i)
        sql += (i ? ", (" : "(") + std::to_string(i) + ", " + std::to_string(i % 97) + ", 'text " +
               std::to_string(i) + "')";
      db_.ok(sql);
    }
  }

  // The statement run with a cancelled token below the entry.
  Result<ExecutionResult> run_cancelled(const std::string& sql) {
    auto token = std::make_shared<CancelToken>();
    token->cancel();
    ExecutionContext ctx = db_.context();
    ctx.cancel = token;
    // execute_statement is handed a statement and two paths but no token, so its loops find the
    // token through the bound context. The guard has to live until that call returns.
    auto guard = enter_execution_context(ctx);
    auto stmt = sql::parse_statement(sql);
    // A parse error is also a failed result, which is why the tests compare the message and not
    // just ok().
    if (!stmt.ok()) return stmt.error();
    return execute_statement(std::move(*stmt), ctx.base_dir, ctx.default_table_path);
  }

  int64_t count(const std::string& table) {
    auto r = db_.run("SELECT COUNT(*) AS n FROM " + table);
    EXPECT_TRUE(r.ok());
    auto b = *execution_result_to_batch(std::move(*r));
    return std::static_pointer_cast<arrow::Int64Array>(b->column(0))->Value(0);
  }

  testing::SqlScratch db_{{"t", "u"}};
};

// The join on a.k + b.k < 0 has no equality to look up by and matches nothing, since k is never
// negative, yet it has 10000 * 300 = 3,000,000 pairs to consider.
TEST_F(Cancellation, EveryLongLoopStops) {
  const char* statements[] = {
      "SELECT v, COUNT(*) AS n, SUM(k) AS s FROM t GROUP BY v",
      "SELECT s, COUNT(*) AS n FROM t GROUP BY s",
      "SELECT COUNT(*) AS n FROM t a JOIN t b ON a.v = b.v",
      "SELECT a.k, b.s FROM t a JOIN u b ON a.k = b.k",
      "SELECT COUNT(*) AS n FROM t a JOIN u b ON a.k + b.k < 0",
      "SELECT a.k, b.k AS k2 FROM u a CROSS JOIN u b",
      "SELECT k, (SELECT COUNT(*) FROM u WHERE u.v = t.v) AS n FROM t",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 50) SELECT COUNT(*) AS c FROM r",
      "SELECT k FROM t ORDER BY s DESC",
      "SELECT k, ROW_NUMBER() OVER (PARTITION BY v ORDER BY k) AS rn FROM t",
      "SELECT k FROM t WHERE s LIKE '%99%'",
      "SELECT k FROM t WHERE REGEXP_LIKE(s, '9+$')",
      "SELECT REPEAT(s, 3) AS r FROM t",
      "SELECT LPAD(s, 40, 'xy') AS p FROM t",
  };
  for (const char* sql : statements) {
    auto r = run_cancelled(sql);
    ASSERT_FALSE(r.ok()) << sql << " ran to the end";
    EXPECT_EQ(r.error().kind, ErrorKind::Interrupted) << sql << ": " << r.error().message;
    EXPECT_EQ(r.error().message, "query cancelled") << sql;
  }
}

TEST_F(Cancellation, ACancelledWriteLeavesTheTableAsItWas) {
  const char* statements[] = {
      "INSERT INTO u SELECT k, v, s FROM t ORDER BY s",
      "UPDATE t SET v = v + 1 WHERE k IN (SELECT k FROM u WHERE u.v = t.v)",
      "DELETE FROM t WHERE s LIKE '%1%'",
  };
  // t is compared row by row because an UPDATE can change values and leave the count alone. For u
  // a count is enough, as the one statement aimed at it is an INSERT.
  const auto t_before = db_.rows("t");
  const int64_t u_before = count("u");
  for (const char* sql : statements) {
    auto r = run_cancelled(sql);
    ASSERT_FALSE(r.ok()) << sql;
    EXPECT_EQ(r.error().message, "query cancelled") << sql;
  }
  EXPECT_EQ(db_.rows("t"), t_before);
  EXPECT_EQ(count("u"), u_before);
}

// SELECT 1 reads no table, so there is no long scan that could have noticed the token.
TEST_F(Cancellation, TheEntryRefusesACancelledStatementBeforeItStarts) {
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  ExecutionContext ctx = db_.context();
  ctx.cancel = token;
  auto r = execute_in_context(ctx, "SELECT 1 AS one");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "query cancelled");
  // The token was the call's only: the thread's next statement runs.
  EXPECT_TRUE(db_.run("SELECT 1 AS one").ok());
}

}  // namespace
}  // namespace zarn::query

// SELECT texts answered before parsing: the route each shape takes on a
// table whose rows all sit in the file, the declines that leave a table
// with rows elsewhere to the general road, and the answers of both roads.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "query/executor/preparse/table_reads.h"
#include "query/sql_parser/parser.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using testing::ScratchDir;

class PreparseReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(run("CREATE TABLE t (k BIGINT, f DOUBLE, s TEXT)"));
    std::string values;
    for (int n = 0; n < 40; ++n)
      values += std::string(n ? ", " : "") + "(" + std::to_string(n % 7) + ", " + std::to_string(n) + ".5, 's" +
                std::to_string(n % 3) + "')";
    ASSERT_OK(run("INSERT INTO t VALUES " + values));
    flush();
  }
  void TearDown() override { evict_table_storage(dir_ / "t.zarn"); }

  void flush() {
    auto opened = get_or_open_table_storage(dir_ / "t.zarn");
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE((*opened)->flush().ok());
  }

  static void ASSERT_OK(const Result<ExecutionResult>& r) { ASSERT_TRUE(r.ok()) << r.error().message; }

  Result<ExecutionResult> run(std::string_view sql) {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "t.zarn", .session = session_};
    return execute_in_context(ctx, sql);
  }

  // The route taken and the answer as text, with the pre-parse routes on
  // (and the general road's answer, which must be the same).
  std::string route_of(const std::string& sql) {
    session_->set_variable("zarn_preparse_routes", data::Value::string("off"));
    const std::string general = text_of(run(sql));
    session_->reset_variable("zarn_preparse_routes");
    arm_route_trace();
    const std::string fast = text_of(run(sql));
    const std::string route = take_route_trace().route.value_or("");
    EXPECT_EQ(fast, general) << sql;
    return route;
  }

  static std::string text_of(Result<ExecutionResult> r) {
    if (!r.ok()) return "error: " + r.error().message;
    auto batch = execution_result_to_batch(std::move(*r));
    return batch.ok() ? (*batch)->ToString() : "error: " + batch.error().message;
  }

  ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
};

TEST_F(PreparseReads, EachShapeNamesItsRoute) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT COUNT(*) FROM t", "count_star_metadata"},
      {"SELECT * FROM t WHERE _id = 5", "preparse_id_point_lookup"},
      {"SELECT s FROM t WHERE _id = 500", "preparse_id_point_lookup"},
      {"SELECT k, s FROM t WHERE _id IN (9, 2, 9)", "preparse_id_set_lookup"},
      {"SELECT * FROM t", "preparse_scan"},
      {"SELECT f, k FROM t LIMIT 3 OFFSET 38", "preparse_scan"},
      {"SELECT * FROM t WHERE s = 's1' LIMIT 2 OFFSET 1", "preparse_string_filter_scan"},
      {"SELECT k FROM t WHERE s = 'none'", "preparse_string_filter_scan"},
      {"SELECT * FROM t WHERE k > 4 LIMIT 5", "preparse_numeric_range_scan"},
      {"SELECT f FROM t WHERE f <= 3.5 LIMIT 9 OFFSET 1", "preparse_numeric_range_scan"},
      {"SELECT * FROM t WHERE s LIKE '%1'", "preparse_like_scan"},
      // Left to the parser: a fraction against an integer column (the
      // general road refuses it), a column spelled otherwise, a view-less
      // missing table.
      {"SELECT * FROM t WHERE k > 4.5 LIMIT 5", ""},
      {"SELECT K FROM t", ""},
      {"SELECT * FROM u", ""},
  };
  for (const auto& [sql, route] : cases) {
    const std::string taken = route_of(sql);
    if (*route) EXPECT_EQ(taken, route) << sql;
    else EXPECT_FALSE(taken.starts_with("preparse")) << sql << " took " << taken;
  }
}

TEST_F(PreparseReads, RowsDeletedFromTheFileAndLaterRowsAnswerAsTheGeneralRoad) {
  // Rows deleted in the file are marked there: the range scan passes over
  // them and keeps its road.
  ASSERT_OK(run("DELETE FROM t WHERE k = 3"));
  EXPECT_EQ(route_of("SELECT * FROM t WHERE k > 2 LIMIT 50"), "preparse_numeric_range_scan");
  EXPECT_EQ(route_of("SELECT f FROM t WHERE k >= 3 LIMIT 4 OFFSET 2"), "preparse_numeric_range_scan");
  EXPECT_EQ(route_of("SELECT * FROM t LIMIT 5 OFFSET 20"), "preparse_scan");
  ASSERT_OK(run("INSERT INTO t VALUES (100, 0.5, 'late')"));
  // The table's metadata no longer counts its live rows alone.
  EXPECT_NE(route_of("SELECT COUNT(*) FROM t").find("count_star"), std::string::npos);
  route_of("SELECT * FROM t WHERE k > 4 LIMIT 50");
  // The merging reads see every row wherever it is.
  EXPECT_EQ(route_of("SELECT * FROM t LIMIT 50"), "preparse_scan");
  EXPECT_EQ(route_of("SELECT * FROM t WHERE s = 'late'"), "preparse_string_filter_scan");
  EXPECT_EQ(route_of("SELECT * FROM t WHERE _id = 41"), "preparse_id_point_lookup");
  auto count = run("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok());
  auto batch = execution_result_to_batch(std::move(*count));
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>((*batch)->column(0))->Value(0), 40 - 6 + 1);
}

// A string equality that an index of its column answers with at most one
// row is the planner's to answer from the index: the pre-parse scan declines
// before opening the table, also for rows that reached the index after it
// was built. Several rows under the key stay with the scan (table order).
TEST_F(PreparseReads, PointKeysOfAnIndexedColumnAreLeftToTheIndex) {
  ASSERT_OK(run("CREATE INDEX t_s ON t (s)"));
  ASSERT_OK(run("INSERT INTO t VALUES (3, 0.25, 'solo')"));
  for (const char* state : {"pending", "flushed"}) {
    EXPECT_EQ(route_of("SELECT * FROM t WHERE s = 'solo'"), "index_accelerated_read") << state;
    EXPECT_EQ(route_of("SELECT k FROM t WHERE s = 'none'"), "index_accelerated_read") << state;
    EXPECT_FALSE(route_of("SELECT * FROM t WHERE s = 'solo' LIMIT 2 OFFSET 1").starts_with("preparse")) << state;
    EXPECT_EQ(route_of("SELECT * FROM t WHERE s = 's1'"), "preparse_string_filter_scan") << state;
    flush();
  }
}

TEST_F(PreparseReads, ShortDmlRunsTheRebuiltStatement) {
  auto route = [&](std::string_view sql) {
    arm_route_trace();
    auto r = run(sql);
    EXPECT_TRUE(r.ok()) << sql;
    EXPECT_EQ(r->as<ExecutionResult::RowsAffected>()->count, 6) << sql;
    return take_route_trace().route.value_or("");
  };
  // A statement the in-place roads answer keeps that road's name.
  EXPECT_EQ(route("DELETE FROM t WHERE k = 1"), "delete_range_patch");
  EXPECT_EQ(route("UPDATE t SET f = 2.0 WHERE k = 4"), "update_range_in_place");
  session_->set_variable("zarn_rangedelete_routes", data::Value::string("off"));
  EXPECT_EQ(route("DELETE FROM t WHERE k = 3"), "preparse_short_delete");
  session_->set_variable("zarn_preparse_routes", data::Value::string("off"));
  EXPECT_EQ(route("DELETE FROM t WHERE k = 2"), "");
}

TEST_F(PreparseReads, ExecuteWithSignatureTakesTheCallersSignature) {
  ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "t.zarn", .session = session_};
  const std::string sql = "SELECT k FROM t WHERE _id IN (1, 2)";
  arm_route_trace();
  auto r = execute_with_signature(ctx, sql, compute_query_signature(sql));
  ASSERT_OK(r);
  EXPECT_EQ(take_route_trace().route, "preparse_id_set_lookup");
  EXPECT_EQ(text_of(std::move(r)), text_of(run(sql)));
  // Every family off turns these off too.
  session_->set_variable("zarn_all_routes", data::Value::string("off"));
  arm_route_trace();
  ASSERT_OK(execute_with_signature(ctx, sql, compute_query_signature(sql)));
  EXPECT_EQ(take_route_trace().route, "generic_executor");
  session_->reset_variable("zarn_all_routes");
  // A Generic signature sends the same text down the parsed road.
  arm_route_trace();
  auto general = execute_with_signature(ctx, sql, QuerySignature{});
  EXPECT_EQ(take_route_trace().route, "generic_executor");
  EXPECT_EQ(text_of(std::move(general)), text_of(run(sql)));
}

TEST(PreparseLike, BuildsTheParsersStatement) {
  auto parsed = sql::parse_statement("SELECT * FROM db.t WHERE name LIKE 'a%_'");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(sql::debug_text(sql::SqlStatement(like_select("db.t", "name", "a%_"))), sql::debug_text(*parsed));
}

}  // namespace
}  // namespace zarn::query

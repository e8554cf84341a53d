// Nearest-vector search in SQL: ORDER BY a distance function under a LIMIT
// takes the vector search's candidates and answers exactly as the general
// road (forced here by a WHERE that keeps every row); the topk_distance FROM
// source answers the same rows with their distances, and refuses bad calls.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <random>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "storage/table/table_storage.h"
#include "storage/table/table_writes.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using data::Value;

// Builds a table of 400 rows, each with a number n and a six-float vector v, and runs SQL on it.
// answer() wraps run() and also reports the route taken, so a test can check that two roads give
// the same text and that they really were two roads.
class SqlVectorTopk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed seed gives each test the same rows. Expected answers come from a second query, not
    // from stored numbers.
    std::mt19937 rng(5);
    std::vector<storage::ValueRow> rows;
    for (int64_t n = 0; n < 400; ++n) {
      std::vector<float> v(6);
      // Few distinct values: many rows tie.
      for (float& x : v) x = float(std::uniform_int_distribution<int>(-2, 2)(rng));
      // v is NULL where n is 3, 40, 77 and so on up to 373, eleven rows in all; the filtered query
      // in the last test picks its range between two of them.
      rows.push_back({{"n", Value::int64(n)}, {"v", n % 37 == 3 ? Value::null() : Value::fixed_list_of(v)}});
    }
    auto table = storage::open_or_create_table_storage((dir_ / "t.zarn").string(), storage::Durability::Fast);
    ASSERT_TRUE(table.ok()) << table.error().message;
    ASSERT_TRUE((*table)->add_column("n", storage::DataType::Int64).ok());
    ASSERT_TRUE((*table)->add_column("v", storage::DataType::Float32Vector).ok());
    ASSERT_TRUE(storage::append_rows(**table, rows).ok());
    // Queries reach the table by its path in the context, not through this handle, so the rows
    // have to be saved first.
    ASSERT_TRUE((*table)->save().ok());
  }

  // Runs before dir_ is destroyed, so the cached storage for this path is let go while the
  // directory still exists.
  void TearDown() override { evict_table_storage(dir_ / "t.zarn"); }

  Result<ExecutionResult> run(std::string_view sql) {
    ExecutionContext ctx;
    ctx.base_dir = dir_.path();
    ctx.default_table_path = dir_ / "t.zarn";
    ctx.session = session_;
    return execute_in_context(ctx, sql);
  }

  // The batch's text and the route taken.
  std::pair<std::string, std::string> answer(const std::string& sql) {
    // The trace must be armed before the query and taken after it. A failed query is reported here
    // and gives two empty strings, so the calling test goes on.
    arm_route_trace();
    auto r = run(sql);
    std::string route = take_route_trace().route.value_or("");
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
    if (!r.ok()) return {};
    auto b = execution_result_to_batch(std::move(*r));
    EXPECT_TRUE(b.ok());
    return {b.ok() ? (*b)->ToString() : "", route};
  }

  testing::ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
};

TEST_F(SqlVectorTopk, OrderByDistanceTakesTheSearchAndEqualsTheGeneralRoad) {
  const std::string q = "[1, 0, -1, 2, 0.5, -2]";
  for (const std::string& order : std::vector<std::string>
       {"l2_distance(v, " + q + ")", "cosine_distance(v, " + q + ")", "l1_distance(v, " + q + ")",
        "negative_inner_product(v, " + q + ")", "l2_squared_distance(v, " + q + ") ASC NULLS LAST",
        "linf_distance(v, " + q + ")"}) {
    // OFFSET 3 needs ten candidates for seven rows, and LIMIT 1000 exceeds the 400 rows, so the
    // NULL distances have to come out in the same place too.
    for (const char* cut : {"LIMIT 5", "LIMIT 7 OFFSET 3", "LIMIT 1000"}) {
      // Cuts the order at its first closing parenthesis, since ASC NULLS LAST cannot stand in a
      // select list.
      const std::string select = "SELECT n, " + order.substr(0, order.find(')') + 1) + " AS d FROM t";
      SCOPED_TRACE(select + " ... " + cut);
      auto [fast, fast_route] = answer(select + " ORDER BY " + order + " " + std::string(cut));
      auto [general, general_route] = answer(select + " WHERE 1 = 1 ORDER BY " + order + " " + std::string(cut));
      EXPECT_EQ(fast_route, "vector_distance_topk");
      EXPECT_EQ(general_route, "generic_executor");
      // The texts must match row for row, so ties have to fall in the same order on both roads.
      EXPECT_EQ(fast, general);
    }
  }
  // Orders the search does not serve take the general road.
  for (const std::string& sql : std::vector<std::string>{"SELECT n FROM t ORDER BY l2_distance(v, " + q + ") DESC LIMIT 3",
                                "SELECT n FROM t ORDER BY cosine_similarity(v, " + q + ") LIMIT 3",
                                "SELECT n FROM t ORDER BY l2_distance(v, " + q + ")"})
    EXPECT_EQ(answer(sql).second, "generic_executor") << sql;
  // A query of another dimension fails as the general road fails.
  auto wrong = run("SELECT n FROM t ORDER BY l2_distance(v, [1, 2]) LIMIT 3");
  auto general = run("SELECT n FROM t WHERE 1 = 1 ORDER BY l2_distance(v, [1, 2]) LIMIT 3");
  ASSERT_FALSE(wrong.ok());
  ASSERT_FALSE(general.ok());
  EXPECT_EQ(wrong.error().message, general.error().message);
}

TEST_F(SqlVectorTopk, TopkDistanceSourceGivesTheNearestRowsWithTheirDistances) {
  auto [source, route] = answer("SELECT n, dist FROM topk_distance(v, [1, 0, -1, 2, 0.5, -2], 6, 'l2')");
  EXPECT_EQ(route, "topk_distance");
  auto [ordered, unused] = answer(
      "SELECT n, l2_distance(v, [1, 0, -1, 2, 0.5, -2]) AS dist FROM t WHERE 1 = 1 "
      "ORDER BY l2_distance(v, [1, 0, -1, 2, 0.5, -2]) LIMIT 6");
  // The alias dist above gives both batches the same column names, which are part of the compared
  // text.
  EXPECT_EQ(source, ordered);

  struct Bad {
    const char* sql;
    const char* message;
  };
  // 1e300 is finite as a double but beyond the range of a float, and is refused as not finite. A k
  // of 0 is refused in both spellings, FROM source and EXPLODE_RENAME.
  for (const Bad& bad :
       {Bad{"SELECT * FROM topk_distance(v, [1, 2, 3, 4, 5, 6], 3, 'nearest')", "topk_distance: unknown metric 'nearest'"},
        Bad{"SELECT * FROM topk_distance(w, [1, 2, 3, 4, 5, 6], 3, 'l2')", "topk_distance: column 'w' not found"},
        Bad{"SELECT * FROM topk_distance(n, [1, 2, 3, 4, 5, 6], 3, 'l2')",
            "topk_distance: column 'n' is not a vector column"},
        Bad{"SELECT * FROM topk_distance(v, [1, 2], 3, 'l2')",
            "topk_distance: query dimension 2 does not match column dimension 6"},
        Bad{"SELECT * FROM topk_distance(v, [1e300, 2, 3, 4, 5, 6], 3, 'l2')",
            "topk_distance: query vector must be non-empty and contain only finite values"},
        Bad{"SELECT * FROM topk_distance(v, [1, 2, 3, 4, 5, 6], 0, 'l2')", "topk_distance: k must be greater than 0"},
        Bad{"SELECT EXPLODE_RENAME(TOPK_DISTANCE(v, [1, 2, 3, 4, 5, 6], 0, 'l2'), 'a', 'b') FROM t",
            "topk_distance: k must be greater than 0"}}) {
    auto r = run(bad.sql);
    ASSERT_FALSE(r.ok()) << bad.sql;
    EXPECT_EQ(r.error().message, bad.message) << bad.sql;
  }
}

TEST_F(SqlVectorTopk, ExplodeRenameGivesIdsAndDistancesWithOrWithoutWhere) {
  // The metric is spelled 'L1' here and 'l1' in the source below, so equal answers also show that
  // its case does not matter.
  const std::string call = "EXPLODE_RENAME(TOPK_DISTANCE(v, [1, 0, -1, 2, 0.5, -2], 9, 'L1'), 'id', 'd')";
  auto [exploded, route] = answer("SELECT " + call + " FROM t");
  EXPECT_EQ(route, "topk_explode");
  auto [source, unused] = answer("SELECT _id AS id, dist AS d FROM topk_distance(v, [1, 0, -1, 2, 0.5, -2], 9, 'l1')");
  EXPECT_EQ(exploded, source);
  // A WHERE keeping every row reads the rows the general way: same answer.
  EXPECT_EQ(answer("SELECT " + call + " FROM t WHERE n >= 0").first, exploded);
  // Only the rows passing the WHERE are ranked (none of them NULL).
  auto [filtered, filtered_route] = answer("SELECT " + call + " FROM t WHERE n BETWEEN 41 AND 76");
  EXPECT_EQ(filtered_route, "topk_explode");
  // The range ends just inside the NULL vectors at n = 40 and n = 77: 36 vectors are ranked and
  // nine kept.
  EXPECT_EQ(filtered, answer("SELECT _id AS id, l1_distance(v, [1, 0, -1, 2, 0.5, -2]) AS d FROM t "
                             "WHERE n BETWEEN 41 AND 76 ORDER BY d LIMIT 9")
                          .first);
  // The FROM source's checks and errors.
  auto wrong = run("SELECT EXPLODE_RENAME(TOPK_DISTANCE(v, [1, 2], 3, 'l2'), 'a', 'b') FROM t");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "topk_distance: query dimension 2 does not match column dimension 6");
  // This query also has a wrong dimension, so the message shows that the table is looked up first.
  auto missing = run("SELECT EXPLODE_RENAME(TOPK_DISTANCE(v, [1, 2], 3, 'l2'), 'a', 'b') FROM nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "topk_distance: table 'nothing' does not exist");
}

}  // namespace
}  // namespace zarn::query

// Which road a join statement takes: the special routes for their shapes,
// the general road otherwise and whenever the session switches them off.
#include <gtest/gtest.h>

#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

// Gives each test its own directory with five small tables and one session. The statements of a
// test share that session, so a SET VARIABLE stays in force for the statements after it.
class JoinRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tables are created before their rows go in. Table g gives keys 1 and 2 the same n, so two
    // join keys fall into one group, and f holds a NULL key that can match nothing. A failed
    // statement ends the setup, and gtest then skips the test body.
    for (const char* sql :
         {"CREATE TABLE f (k BIGINT, s TEXT, v BIGINT)", "CREATE TABLE d (k BIGINT, label TEXT)",
          "CREATE TABLE u (s TEXT)", "CREATE TABLE e (k BIGINT, w BIGINT)", "CREATE TABLE g (k BIGINT, n INTEGER)",
          "INSERT INTO g VALUES (1, 7), (2, 7), (3, 8)",
          "INSERT INTO e VALUES (1, 1), (1, 2), (2, 3), (2, 4), (1, 5), (2, 6), (3, 7), (1, 8)",
          "INSERT INTO f VALUES (1, 'a', 10), (2, 'b', 20), (2, 'a', 5), (NULL, 'c', 1)",
          "INSERT INTO d VALUES (1, 'north'), (2, 'south')", "INSERT INTO u VALUES ('a'), ('b')"}) {
      auto r = run(sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().message;
    }
  }
  // Runs while dir_ still exists, so the storage kept for these paths is let go before the
  // directory member is destroyed.
  void TearDown() override {
    for (const char* t : {"f.zarn", "d.zarn", "u.zarn", "e.zarn", "g.zarn"}) evict_table_storage(dir_ / t);
  }

  // The context is new for each statement; only the session carries over.
  Result<ExecutionResult> run(std::string_view sql) {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "f.zarn", .session = session_};
    return execute_in_context(ctx, sql);
  }

  // The trace has to be armed before the statement and taken after it. A statement that records no
  // route yields an empty string, which matches none of the expected names.
  std::string route_of(std::string_view sql) {
    arm_route_trace();
    auto r = run(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
    return take_route_trace().route.value_or("");
  }

  testing::ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
};

TEST_F(JoinRoutes, ShapesPickTheirRoutesAndTheSwitchTurnsThemOff) {
  // Neighbouring cases differ in one detail that decides the route. A filter on either table alone
  // keeps the preaggregated route, while an OR across both tables gives it up; a FULL JOIN with
  // LIMIT is bounded when the filter is on f, but not when it is on d.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT COUNT(*) FROM f JOIN d ON d.k = f.k", "join_count_fast_path"},
      {"SELECT d.label, SUM(f.v) FROM f JOIN d ON f.k = d.k GROUP BY d.label", "join_preaggregated_dimension"},
      {"SELECT g.n, COUNT(*), SUM(f.v) FROM f JOIN g ON f.k = g.k GROUP BY g.n", "join_preaggregated_dimension"},
      {"SELECT d.label, COUNT(*) FROM f JOIN d ON f.k = d.k WHERE d.label <> 'north' GROUP BY d.label",
       "join_preaggregated_dimension"},
      {"SELECT d.label, COUNT(*) FROM f JOIN d ON f.k = d.k WHERE f.v > 1 GROUP BY d.label",
       "join_preaggregated_dimension"},
      {"SELECT d.label, COUNT(*) FROM f JOIN d ON f.k = d.k WHERE f.v > 1 OR d.label = 'north' GROUP BY d.label",
       "hash_join (grouped in the last join's probe)"},
      {"SELECT f.s, COUNT(*) FROM f JOIN u ON f.s = u.s GROUP BY f.s", "join_groupby_count_pushdown"},
      {"SELECT f.v, d.label FROM f FULL JOIN d ON f.k = d.k WHERE f.v > 1 LIMIT 2", "join_bounded_full_outer"},
      {"SELECT f.v, d.label FROM f FULL JOIN d ON f.k = d.k WHERE d.label = 'x' LIMIT 2", "hash_join"},
      {"SELECT f.v, d.label FROM f JOIN d ON f.k = d.k", "hash_join"},
      {"SELECT COUNT(*) FROM f LEFT JOIN d ON f.k = d.k WHERE d.label IS NULL", "hash_join"},
  };
  for (const auto& [sql, route] : cases) EXPECT_EQ(route_of(sql), route) << sql;
  // With the switch off the comparison is still exact, so the suffix about grouping in the probe
  // has to be gone too.
  ASSERT_TRUE(run("SET VARIABLE zarn_join_fast_paths = 'off'").ok());
  for (const auto& [sql, route] : cases) EXPECT_EQ(route_of(sql), "hash_join") << sql;
}

// The largest table written first in a chain of inner joins is joined last;
// the answer is the written order's.
TEST_F(JoinRoutes, ChainsOfInnerJoinsAreReorderedByCost) {
  // Table e is the largest with 8 rows. The three f rows with a key meet 4 + 3 + 3 rows of e, so n
  // is 10, and t is 1640 + 1360 + 1315 = 4315. The f row with the NULL key drops out.
  const char* sql =
      "SELECT SUM(e.w * 100 + f.v) AS t, COUNT(*) AS n FROM f JOIN e ON e.k = f.k JOIN d ON d.k = f.k "
      "JOIN u ON u.s = f.s WHERE f.v > 0";
  const char* star = "SELECT * FROM f JOIN e ON e.k = f.k JOIN d ON d.k = f.k JOIN u ON u.s = f.s WHERE f.v > 0";
  // Renders the whole answer as text. SUM and COUNT do not depend on the order in which rows are
  // joined, so the texts of both roads can be compared directly.
  auto answer = [&] {
    auto r = run(sql);
    EXPECT_TRUE(r.ok());
    auto b = execution_result_to_batch(std::move(*r));
    EXPECT_TRUE(b.ok());
    return (*b)->ToString();
  };
  EXPECT_EQ(route_of(sql), "hash_join (joins reordered by estimated cost) (grouped in the last join's probe)");
  EXPECT_EQ(route_of(star), "hash_join");  // a star shows the written order
  // Taken before the switch is turned off, as the answer of the reordered plan to hold the written
  // order against.
  const std::string reordered = answer();
  ASSERT_TRUE(run("SET VARIABLE zarn_join_fast_paths = 'off'").ok());
  EXPECT_EQ(route_of(sql), "hash_join");
  EXPECT_EQ(answer(), reordered);
}

}  // namespace
}  // namespace zarn::query

// The route table: the walk over its rows (a route that declines passes on,
// one that fails ends the statement, a family switched off is skipped), and
// the road each family's routes take with their switch on and off.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/executor/core/execution_result.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "query/executor/routes/route_table.h"
#include "storage/engine/engine_writes.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using testing::ScratchDir;

class RouteTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<storage::ValueRow> rows;
    for (int64_t k = 0; k < 6; ++k) rows.push_back(testing::who_seq_row(k % 2, 10 - k));
    auto ids = storage::store_rows(dir_ / "t.zarn", rows, storage::Durability::Fast);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
    auto table = get_or_open_table_storage(dir_ / "t.zarn");
    ASSERT_TRUE(table.ok());
    ASSERT_TRUE((*table)->flush().ok());
  }
  void TearDown() override { evict_table_storage(dir_ / "t.zarn"); }

  Result<ExecutionResult> run(std::string_view sql) {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "t.zarn", .session = session_};
    return execute_in_context(ctx, sql);
  }

  std::string route(std::string_view sql) {
    arm_route_trace();
    auto r = run(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
    return take_route_trace().route.value_or("");
  }

  void set(std::string_view variable, std::string_view value) {
    session_->set_variable(variable, data::Value::string(std::string(value)));
  }

  ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
};

TEST_F(RouteTable, EachFamilysSwitchSendsItsStatementsTheGeneralRoad) {
  struct Case {
    std::string_view family;
    std::string_view sql;
    std::string_view routed;  // the trace begins so
  };
  const Case cases[] = {
      {"metadata", "SELECT COUNT(*) FROM t", "count_star_metadata"},
      {"point", "SELECT seq FROM t WHERE _id = 3", "id_point_lookup"},
      {"point", "SELECT COUNT(*) FROM t WHERE seq > 2 AND _id = 3", "id_point_lookup"},
      {"aggregate", "SELECT COUNT(*), SUM(seq) FROM t WHERE seq > 6", "filtered_aggregate_scan"},
      // Every row has seq above 2: the WHERE goes, the counts the table keeps answer.
      {"scan", "SELECT COUNT(*), SUM(seq) FROM t WHERE seq > 2", "statistics_true_where then"},
      {"group", "SELECT who, SUM(seq) FROM t GROUP BY who", "fast_numeric_group_by"},
      {"scan", "SELECT seq FROM t WHERE seq > 6 LIMIT 2", "scan_filter_read"},
      {"scan", "SELECT seq FROM t WHERE seq > 6 AND who < 1", "scan_filter_projection"},
  };
  // The texts answered before parsing would never reach the table routes.
  set("zarn_preparse_routes", "off");
  for (const Case& c : cases) {
    EXPECT_TRUE(route(c.sql).starts_with(c.routed)) << c.sql << ": " << route(c.sql);
    // The family off: another family's route may answer, never this one.
    const std::string variable = "zarn_" + std::string(c.family) + "_routes";
    set(variable, "off");
    EXPECT_FALSE(route(c.sql).starts_with(c.routed)) << c.sql << ": " << route(c.sql);
    set(variable, "on");
    set("zarn_all_routes", "off");
    EXPECT_EQ(route(c.sql), "generic_executor") << c.sql;
    set("zarn_all_routes", "on");
    EXPECT_TRUE(route(c.sql).starts_with(c.routed)) << c.sql;
  }
  // Another family's switch leaves the route on.
  set("zarn_scan_routes", "off");
  EXPECT_EQ(route("SELECT COUNT(*) FROM t"), "count_star_metadata");
}

// A table of several row groups read whole: its rows are read on the pool
// unless the family is off, and come out the same either way.
TEST_F(RouteTable, WholeReadsOfSeveralRowGroupsTakeTheWholeScanFamily) {
  const auto big = dir_ / "big.zarn";
  std::vector<storage::ValueRow> rows;
  for (int64_t k = 0; k < 140'000; ++k) rows.push_back(testing::who_seq_row(k % 5, k));
  ASSERT_TRUE(storage::store_rows(big, rows, storage::Durability::Fast).ok());
  auto table = get_or_open_table_storage(big);
  ASSERT_TRUE(table.ok());
  ASSERT_TRUE((*table)->flush().ok());
  set("zarn_preparse_routes", "off");
  auto rows_of = [&](std::string_view sql) -> std::shared_ptr<arrow::RecordBatch> {
    auto r = run(sql);
    if (!r.ok()) return nullptr;
    auto batch = execution_result_to_batch(std::move(r).value());
    return batch.ok() ? *batch : nullptr;
  };
  for (std::string_view sql : {"SELECT seq, who FROM big", "SELECT who, seq * 2 FROM big WHERE seq % 7 = 1"}) {
    EXPECT_EQ(route(sql), "parallel_table_read") << sql;
    const auto routed = rows_of(sql);
    set("zarn_wholescan_routes", "off");
    EXPECT_EQ(route(sql), "generic_executor") << sql;
    const auto general = rows_of(sql);
    set("zarn_wholescan_routes", "on");
    ASSERT_TRUE(routed && general);
    EXPECT_GT(routed->num_rows(), 10'000);
    EXPECT_TRUE(routed->Equals(*general, /*check_metadata=*/true)) << sql;
  }
  // A read that stops at its LIMIT is not a whole read.
  EXPECT_EQ(route("SELECT seq FROM big LIMIT 3"), "generic_executor");
  evict_table_storage(big);
}

TEST_F(RouteTable, RoutesAreFoundByName) {
  for (std::string_view name : {"count_star_metadata", "vector_distance_topk", "id_point_lookup",
                                "batched_scan_pipeline", "scan_filter_intersect", "scan_filter_read"})
    EXPECT_NE(find_table_route(name), nullptr) << name;
  EXPECT_EQ(find_table_route("no_such_route"), nullptr);
}

// A walk over rows made for the test, over the real table.
int calls = 0;
FastPath<RouteAnswer> declines(RouteInput&) {
  ++calls;
  return not_applicable;
}
FastPath<RouteAnswer> fails(RouteInput&) {
  ++calls;
  return invalid_input("route failed");
}
FastPath<RouteAnswer> answers(RouteInput& in) {
  ++calls;
  return RouteAnswer::finished(ExecutionResult::rows_affected(int64_t(in.names.size())));
}
bool always(const RouteInput&) { return true; }
bool never(const RouteInput&) { return false; }

TEST_F(RouteTable, TheWalkSkipsGatedAndSwitchedOffRowsAndStopsAtTheFirstAnswerOrError) {
  auto table = get_or_open_table_storage(dir_ / "t.zarn");
  ASSERT_TRUE(table.ok());
  sql::SelectStatement stmt;
  const BoundTable source{*table, dir_ / "t.zarn", {"t"}, dir_.path(), dir_ / "t.zarn"};
  const BoundSelect bound = bind_select(stmt, source);
  RouteInput input(bound, stmt);
  ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "t.zarn", .session = session_};
  set("zarn_off_routes", "off");

  auto walk = [&](std::span<const RouteRow> rows) {
    calls = 0;
    arm_route_trace();
    // The switches are read from the session of the running statement.
    ExecutionContextGuard guard = enter_execution_context(ctx);
    FastPath<RouteAnswer> answer = walk_routes(rows, input);
    return std::pair{std::move(answer), take_route_trace().route.value_or("")};
  };

  const RouteRow declined_then_answered[] = {
      {"gated", "x", never, fails},  {"switched_off", "off", always, fails},
      {"declines", "x", always, declines}, {"answers", "x", always, answers},
      {"later", "x", always, fails},
  };
  auto [answer, trace] = walk(declined_then_answered);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(trace, "answers");

  const RouteRow failing[] = {{"fails", "x", always, fails}, {"answers", "x", always, answers}};
  auto [failed, failed_trace] = walk(failing);
  ASSERT_TRUE(failed.is_error());
  EXPECT_EQ(failed.error().message, "route failed");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failed_trace, "");

  const RouteRow none[] = {{"declines", "x", always, declines}, {"switched_off", "off", always, answers}};
  auto [nothing, nothing_trace] = walk(none);
  EXPECT_FALSE(nothing.applicable());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zarn::query

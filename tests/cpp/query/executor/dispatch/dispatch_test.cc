// SQL texts through the executor entry: statement kinds, the SELECT road
// over a stored table, and the errors of refused statements.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <arrow/api.h>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "storage/engine/engine_writes.h"
#include "support/engine_tables.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using testing::ScratchDir;

// Sends SQL text through execute_in_context against a small stored table and checks values, result
// kinds, errors and the name of the road that answered. Each test starts from the same five rows,
// written by the storage engine rather than by SQL. The statements of a test share one session, so
// variables and route switches set by one affect those after it. Route checks arm a trace, run the
// statement and then take the trace, in that order. Some roads depend on rows being flushed to the
// file, on its age or on statistics left by an earlier query, so the order of statements matters.
class Dispatch : public ::testing::Test {
 protected:
  // The rows are (who, seq) = (0, 10), (1, 9), (0, 8), (1, 7), (0, 6), in this order. So who 0 has
  // three rows and who 1 has two, and seq sums to 40; expected values throughout derive from
  // these.
  void SetUp() override {
    std::vector<storage::ValueRow> rows;
    for (int64_t k = 0; k < 5; ++k) rows.push_back(testing::who_seq_row(k % 2, 10 - k));
    auto ids = storage::store_rows(dir_ / "t.zarn", rows, storage::Durability::Fast);
    ASSERT_TRUE(ids.ok()) << ids.error().message;
  }

  // The process-wide cache of open tables is shared with other tests.
  void TearDown() override { evict_table_storage(dir_ / "t.zarn"); }

  Result<ExecutionResult> run(std::string_view sql) {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "t.zarn", .session = session_};
    return execute_in_context(ctx, sql);
  }

  // Reads one result column by name. The column must be int64, since the cast is unchecked, and
  // nulls are not told apart from values.
  std::vector<int64_t> column(std::string_view sql, const std::string& name) {
    auto r = run(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
    if (!r.ok()) return {};
    auto b = execution_result_to_batch(std::move(*r));
    EXPECT_TRUE(b.ok());
    auto a = std::static_pointer_cast<arrow::Int64Array>((*b)->GetColumnByName(name));
    // A static cast of a null pointer stays null, so an unknown name is caught here before the
    // values are read.
    EXPECT_TRUE(a) << sql << " has no column " << name;
    if (!a) return {};
    return {a->raw_values(), a->raw_values() + a->length()};
  }

  ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
};

TEST_F(Dispatch, SelectRoadOverAStoredTable) {
  // Sorted, seq is 6, 7, 8, 9, 10; skipping one and taking two gives 7 and 8.
  EXPECT_EQ(column("SELECT seq FROM t ORDER BY seq LIMIT 2 OFFSET 1", "seq"), (std::vector<int64_t>{7, 8}));
  EXPECT_EQ(column("SELECT seq FROM t WHERE who = 1 ORDER BY seq DESC", "seq"), (std::vector<int64_t>{9, 7}));
  // With no ORDER BY the rows come in stored order, 10 before 9, hence 20 and 18.
  EXPECT_EQ(column("SELECT seq * 2 AS d FROM t WHERE seq > 8", "d"), (std::vector<int64_t>{20, 18}));
  EXPECT_EQ(column("SELECT seq FROM (SELECT seq, who FROM t WHERE who = 0) s ORDER BY seq LIMIT 1", "seq"),
            (std::vector<int64_t>{6}));
  // A column without an alias is named by its expression text, which is the name looked up here.
  EXPECT_EQ(column("SELECT COUNT(*) FROM t", "COUNT(*)"), (std::vector<int64_t>{5}));
  EXPECT_EQ(column("SELECT COUNT(1) AS n FROM t", "n"), (std::vector<int64_t>{5}));
  EXPECT_EQ(column("SELECT 1 + 2 AS x", "x"), (std::vector<int64_t>{3}));
  // The one-row count still honours OFFSET and LIMIT 0.
  EXPECT_EQ(column("SELECT COUNT(*) FROM t LIMIT 0", "COUNT(*)"), (std::vector<int64_t>{}));
  // The count is a single row, so skipping one row leaves none.
  EXPECT_EQ(column("SELECT COUNT(*) FROM t OFFSET 1", "COUNT(*)"), (std::vector<int64_t>{}));
  // Aggregation: LIMIT counts groups, never the table rows read for them.
  EXPECT_EQ(column("SELECT SUM(seq) FROM t", "SUM(seq)"), (std::vector<int64_t>{40}));
  EXPECT_EQ(column("SELECT who, COUNT(*) AS n FROM t GROUP BY who ORDER BY who", "n"), (std::vector<int64_t>{3, 2}));
  // The first group met is who 0 with 3 rows. Had LIMIT 1 cut the table rows instead, the count
  // would be 1.
  EXPECT_EQ(column("SELECT who, COUNT(*) AS n FROM t GROUP BY who LIMIT 1", "n"), (std::vector<int64_t>{3}));
  // No row matches, yet an aggregate without GROUP BY still gives one row; its SUM is null and
  // COALESCE turns it into 0.
  EXPECT_EQ(column("SELECT COALESCE(SUM(seq), 0) AS s FROM t WHERE seq > 100", "s"), (std::vector<int64_t>{0}));
  EXPECT_EQ(column("SELECT DISTINCT who FROM t ORDER BY who DESC", "who"), (std::vector<int64_t>{1, 0}));
}

TEST_F(Dispatch, EmptyResultsKeepTheirShape) {
  auto r = run("SELECT seq, who AS w FROM t WHERE seq > 100");
  ASSERT_TRUE(r.ok()) << r.error().message;
  // A query that finds nothing answers with its own result kind, which carries the schema, so the
  // alias w is kept even without rows.
  const auto* empty = r->as<ExecutionResult::Empty>();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->schema->field_names(), (std::vector<std::string>{"seq", "w"}));
}

TEST_F(Dispatch, SessionStatementsAndRefusedKinds) {
  // The variable is set as Lim, read as lim and reset as LIM: names must match whatever their
  // case. Setting one reports 0 changed rows.
  auto set = run("SET VARIABLE Lim = 8");
  ASSERT_TRUE(set.ok()) << set.error().message;
  EXPECT_EQ(set->as<ExecutionResult::RowsAffected>()->count, 0);
  EXPECT_TRUE(session_->variable("lim").has_value());
  // $lim stands for 8, leaving 6 and 7.
  EXPECT_EQ(column("SELECT seq FROM t WHERE seq < $lim ORDER BY seq", "seq"), (std::vector<int64_t>{6, 7}));
  ASSERT_TRUE(run("RESET VARIABLE LIM").ok());
  EXPECT_FALSE(session_->variable("lim").has_value());

  // Messages are compared by their beginning, so the parser's own wording after "Query parse
  // error: " may vary. COMMIT gives different errors alone and inside a text of several
  // statements. In the two-row INSERT the first row is valid, so the count after the loop shows
  // that it was not stored without the second.
  struct Case {
    const char* sql;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"", ErrorKind::InvalidInput, "No statement to execute"},
      {"SELECT FROM", ErrorKind::InvalidInput, "Query parse error: "},
      {"COMMIT", ErrorKind::InvalidInput, "COMMIT requires txn_id context - use execute_commit_txn()"},
      {"ROLLBACK", ErrorKind::InvalidInput, "ROLLBACK requires txn_id context - use execute_rollback_txn()"},
      {"SELECT * FROM missing", ErrorKind::NotFound, "Table 'missing' does not exist"},
      {"SELECT nope FROM t", ErrorKind::InvalidInput, "Projected column 'nope' does not exist"},
      // Stages and kinds not built yet never answer by plain projection.
      {"SELECT seq FROM t ORDER BY ROW_NUMBER() OVER (ORDER BY seq)", ErrorKind::Unsupported,
       "Statement type not supported"},
      {"TRUNCATE TABLE missing", ErrorKind::NotFound, "Table does not exist"},
      {"INSERT INTO t SELECT who FROM t", ErrorKind::InvalidInput,
       "INSERT SELECT returns 1 columns but target has 2 columns"},
      {"ALTER TABLE t ADD COLUMN seq INT", ErrorKind::AlreadyExists, "Column 'seq' already exists"},
      // Writes whose checks fail change nothing.
      {"INSERT INTO t (who, seq) VALUES (1, 2), (1, 'x')", ErrorKind::InvalidInput,
       "Cannot store str value 'x' in column 'seq' (int64) at row 2"},
      {"UPDATE t SET seq = 'x' WHERE who = 1", ErrorKind::InvalidInput, "Cannot store str value 'x'"},
      {"DELETE FROM \"..\".t", ErrorKind::InvalidInput, "Invalid database name '..'"},
      {"CREATE TABLE \"/etc\".t (a INT)", ErrorKind::InvalidInput, "Invalid database name '/etc'"},
      {"SELECT 1; COMMIT", ErrorKind::InvalidInput, "COMMIT without active transaction"},
  };
  for (const auto& c : cases) {
    auto r = run(c.sql);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.error().kind, c.kind) << c.sql;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.sql << ": " << r.error().message;
  }
  // Nothing of a refused statement happened.
  EXPECT_EQ(column("SELECT COUNT(*) FROM t", "COUNT(*)"), (std::vector<int64_t>{5}));
}

TEST_F(Dispatch, WritesThroughSql) {
  // Counts the rows a statement changed. A failed statement is recorded and gives -1, so the
  // comparison at the call fails too.
  auto affected = [&](std::string_view sql) -> int64_t {
    auto r = run(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message;
    if (!r.ok()) return -1;
    return r->as<ExecutionResult::RowsAffected>()->count;
  };
  EXPECT_EQ(affected("INSERT INTO t (who, seq) VALUES (1, 20), (0, 21)"), 2);
  // Touches just the two rows added above, 20 and 21, as the stored ones end at 10.
  EXPECT_EQ(affected("UPDATE t SET seq = seq + 100 WHERE seq >= 20"), 2);
  EXPECT_EQ(column("SELECT seq FROM t WHERE seq > 100 ORDER BY seq", "seq"), (std::vector<int64_t>{120, 121}));
  // Rows with who 1 are now 9, 7 and 120, so three go and 10, 8, 6 and 121 remain.
  EXPECT_EQ(affected("DELETE FROM t WHERE who = 1"), 3);
  EXPECT_EQ(column("SELECT COUNT(*) FROM t", "COUNT(*)"), (std::vector<int64_t>{4}));
  EXPECT_EQ(affected("CREATE TABLE u (k INT NOT NULL DEFAULT 7, s TEXT)"), 0);
  // k is NOT NULL and left out of the column list, so the row is accepted only because the default
  // 7 fills it.
  EXPECT_EQ(affected("INSERT INTO u (s) VALUES ('a')"), 1);
  EXPECT_EQ(column("SELECT k FROM u", "k"), (std::vector<int64_t>{7}));
  EXPECT_EQ(affected("DROP TABLE u"), 0);
  EXPECT_FALSE(run("SELECT * FROM u").ok());
}

TEST_F(Dispatch, WholeColumnAggregatesReadTheStatisticsAnEarlierFoldRecorded) {
  auto table = get_or_open_table_storage(dir_ / "t.zarn");
  ASSERT_TRUE(table.ok());
  // Flushing must come before the file is aged, because a later write to the file would renew its
  // modification time.
  ASSERT_TRUE((*table)->flush().ok());
  // Statistics are recorded only for a file that settled: age it.
  const std::string path = (dir_ / "t.zarn").string();
  // The pair holds the access time and the modification time, in seconds and nanoseconds since the
  // epoch; both are set to a moment in 2001.
  const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
  // The trace is armed anew for each statement and taken right after it. A statement that records
  // no route yields an empty string.
  auto route = [&](std::string_view sql) {
    arm_route_trace();
    auto r = run(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
    return take_route_trace().route.value_or("");
  };
  const std::string sql = "SELECT SUM(seq), MIN(seq), COUNT(who) AS n FROM t";
  // The same text runs twice: the first run folds the rows and records the statistics, and the
  // second is answered from them.
  EXPECT_EQ(route(sql), "filtered_aggregate_scan");
  EXPECT_EQ(route(sql), "mmap_aggregation");
  // Both spellings must give one sum, 40, with or without the trivial WHERE.
  EXPECT_EQ(column("SELECT SUM(seq) AS s FROM t", "s"), column("SELECT SUM(seq) AS s FROM t WHERE 1 = 1", "s"));
  // COUNT(who) brought who's totals; a WHERE some row fails is never
  // answered from them, one every row meets (seq runs 6..10) is dropped.
  EXPECT_EQ(route("SELECT MAX(who) FROM t"), "mmap_aggregation");
  // The rows with 6 and 7 fail this condition, so the recorded maximum of the whole column may not
  // be used, even though it happens to equal the answer.
  EXPECT_EQ(route("SELECT MAX(seq) FROM t WHERE seq > 7"), "filtered_aggregate_scan");
  EXPECT_EQ(route("SELECT MAX(seq) FROM t WHERE seq > 2"), "statistics_true_where then mmap_aggregation");
  // A row written after the record: the file moved on, the fold answers.
  EXPECT_TRUE(run("INSERT INTO t (who, seq) VALUES (3, 30)").ok());
  // Compared by prefix because the route's name goes on with a batch count, as in "(batches=1)".
  EXPECT_TRUE(route(sql).starts_with("batched_scan_pipeline")) << route(sql);
}

TEST_F(Dispatch, FilteredGroupByFoldsTheScanOrFallsBackToThePipeline) {
  auto table = get_or_open_table_storage(dir_ / "t.zarn");
  ASSERT_TRUE(table.ok());
  // The mapped folds expected further down need all rows in the table file.
  ASSERT_TRUE((*table)->flush().ok());
  // The numeric grouping, the fused fold and the read of the few rows a
  // scan names answer these shapes ahead of the batched fold: off here.
  session_->set_variable("zarn_group_routes", data::Value::string("off"));
  session_->set_variable("zarn_fused_routes", data::Value::string("off"));
  auto route = [&](std::string_view sql) {
    arm_route_trace();
    auto r = run(sql);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message);
    return take_route_trace().route.value_or("");
  };
  // With two route families off, the scan's own grouping answers first; turning that off as well
  // lets the same text reach the batched fold.
  EXPECT_EQ(route("SELECT who, COUNT(*), SUM(seq) FROM t WHERE seq > 6 GROUP BY who"), "scan_filter_groups");
  session_->set_variable("zarn_scan_routes", data::Value::string("off"));
  EXPECT_EQ(route("SELECT who, COUNT(*), SUM(seq) FROM t WHERE seq > 6 GROUP BY who"),
            "batched_scan_pipeline (batches=1)");
  // Above 6, who 0 has 10 + 8 = 18 and who 1 has 9 + 7 = 16. The values are checked as well as the
  // route's name.
  EXPECT_EQ(column("SELECT who, SUM(seq) AS s FROM t WHERE seq > 6 GROUP BY who ORDER BY who", "s"),
            (std::vector<int64_t>{18, 16}));
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t WHERE seq > 6 GROUP BY who"), "batched_scan_pipeline (batches=1)");
  EXPECT_EQ(route("SELECT who, COUNT(seq), MIN(who) FROM t WHERE seq > 6 GROUP BY who"),
            "batched_scan_pipeline (batches=1)");
  // DISTINCT is not folded; the pipeline answers.
  EXPECT_EQ(route("SELECT who, COUNT(DISTINCT seq) FROM t WHERE seq > 6 GROUP BY who"), "scan_group_pipeline");
  // Without WHERE and without GROUP BY the fold answers too; a WHERE the
  // scan filter cannot answer, and a statement the fold cannot take
  // without WHERE, go the general road.
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t GROUP BY who"), "batched_scan_pipeline (batches=1)");
  // Without GROUP BY, over a table whose rows all lie in its file, the
  // mapped folds answer first.
  EXPECT_EQ(route("SELECT COUNT(*), SUM(seq) FROM t WHERE seq > 6"), "filtered_aggregate_scan");
  EXPECT_EQ(route("SELECT SUM(seq), MAX(seq) FROM t"), "filtered_aggregate_scan");
  // DISTINCT without GROUP BY has a road of its own, unlike the grouped DISTINCT above.
  EXPECT_EQ(route("SELECT COUNT(DISTINCT seq) FROM t"), "count_distinct_scan");
  // A WHERE no scan filter takes is evaluated batch by batch by the fold;
  // with the aggregate routes off, the general road answers.
  EXPECT_EQ(route("SELECT SUM(seq) FROM t WHERE 1 = 1"), "batched_scan_pipeline (batches=1)");
  // Arithmetic on the column keeps the scan filter from taking this condition, though it selects
  // the same rows as seq > 5.
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t WHERE seq + 1 > 6 GROUP BY who"), "batched_scan_pipeline (batches=1)");
  session_->set_variable("zarn_aggregate_routes", data::Value::string("off"));
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t WHERE seq + 1 > 6 GROUP BY who"), "generic_executor");
  // For these integers seq + 1 > 7 means seq > 6, so the sums must again be 18 and 16. The query
  // runs with the aggregate routes off and then on, so both roads must agree.
  EXPECT_EQ(column("SELECT who, SUM(seq) AS s FROM t WHERE seq + 1 > 7 GROUP BY who ORDER BY who", "s"),
            (std::vector<int64_t>{18, 16}));
  session_->set_variable("zarn_aggregate_routes", data::Value::string("on"));
  EXPECT_EQ(column("SELECT who, SUM(seq) AS s FROM t WHERE seq + 1 > 7 GROUP BY who ORDER BY who", "s"),
            (std::vector<int64_t>{18, 16}));
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t WHERE seq > 6 GROUP BY who"), "batched_scan_pipeline (batches=1)");
  // The variable takes effect on the next statement, so it is not read once at startup. The last
  // argument makes setenv replace a value already present.
  setenv("ZARN_BATCH_SCAN", "0", 1);
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t WHERE seq > 6 GROUP BY who"), "scan_group_pipeline");
  // The exact text "0" switches the batched scan off; "00" does not, so the value is not read as a
  // number.
  setenv("ZARN_BATCH_SCAN", "00", 1);
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t WHERE seq > 6 GROUP BY who"), "batched_scan_pipeline (batches=1)");
  // The environment belongs to the whole process and would carry over into later tests. EXPECT
  // checks do not end the test, so a mismatch above still reaches this line.
  unsetenv("ZARN_BATCH_SCAN");
  // Only the grouping routes return; the fused and scan switches stay off to the end of the test.
  session_->set_variable("zarn_group_routes", data::Value::string("on"));
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t GROUP BY who"), "fast_numeric_group_by");
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t WHERE seq > 6 GROUP BY who"), "filtered_numeric_group_by");
  // The numeric grouping does not take the arithmetic condition, so the batched fold answers even
  // with those routes on.
  EXPECT_EQ(route("SELECT who, COUNT(*) FROM t WHERE seq + 1 > 6 GROUP BY who"), "batched_scan_pipeline (batches=1)");
}

TEST_F(Dispatch, RouteTraceNamesTheRoadTaken) {
  auto route = [&](std::string_view sql) {
    arm_route_trace();
    EXPECT_TRUE(run(sql).ok()) << sql;
    return take_route_trace().route.value_or("");
  };
  // A plain one-column SELECT is answered from its text, before the parser runs.
  EXPECT_EQ(route("SELECT seq FROM t"), "preparse_scan");
  EXPECT_EQ(route("SELECT COUNT(*) FROM t"), "count_star_metadata");
  // With the answers before parsing off, the parsed statement's road.
  session_->set_variable("zarn_preparse_routes", data::Value::string("off"));
  EXPECT_EQ(route("SELECT seq FROM t"), "generic_executor");
  // The count takes the same road with the switch on or off, so it does not depend on the answers
  // given before parsing.
  EXPECT_EQ(route("SELECT COUNT(*) FROM t"), "count_star_metadata");
}

}  // namespace
}  // namespace zarn::query

// The access-path planner's choices: early kinds, scan against index paths by
// selectivity (with and without statistics), composite indexes, OR unions,
// ORDER BY and LIMIT adjustments, and plan feedback applied.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "common/files/fs.h"
#include "query/executor/planner/access_planner.h"
#include "query/executor/planner/plan_feedback.h"
#include "query/executor/planner/selectivity.h"
#include "query/executor/planner/table_stats.h"
#include "query/sql_parser/parser.h"
#include "storage/table/table_state.h"
#include "support/scratch_dir.h"

namespace zarn::query::planner {
namespace {

// The text has to be a SELECT: the node is dereferenced and moved out of the parsed statement,
// which ends with this function.
sql::SelectStatement select_of(const std::string& text) {
  auto stmt = sql::parse_statement(text);
  EXPECT_TRUE(stmt.ok()) << text;
  return std::move(*stmt->as<sql::SelectStatement>());
}

// Holds an index manager for table "t" with its in_memory flag set before an index is added. add
// returns the object itself, so that several indexes can be chained, and gives each one Int64
// keys.
struct Indexes {
  storage::IndexManager manager;
  explicit Indexes(const std::filesystem::path& dir) : manager(*storage::IndexManager::make_new("t", dir)) {
    manager.in_memory = true;
  }
  Indexes& add(const std::string& name, std::vector<std::string> columns,
               storage::IndexKind kind = storage::IndexKind::BTree) {
    EXPECT_TRUE(storage::create_index(manager, name, columns, kind, false, storage::DataType::Int64).ok());
    return *this;
  }
};

// The stamp lies 1000 ms ahead of the system clock, so it is later than anything stamped up to the
// moment of the call.
uint64_t now_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count()) + 1000;
}

// Statistics of 10000 rows where column `a` holds two values.
void write_stats(const std::filesystem::path& table, uint64_t rows, uint64_t a_ndv) {
  // Column `a` gets a range of 0 to 100 but no frequent values or histogram, so an equality on it
  // rests on the distinct count alone: 10000 rows with 2 distinct values give 5000 rows per value.
  TableStats s;
  s.row_count = rows;
  s.collected_at = now_ms();
  ColumnStats a;
  a.ndv = a_ndv;
  a.numeric_min = 0;
  a.numeric_max = 100;
  s.columns["a"] = a;
  ASSERT_TRUE(fs::write_file_atomic(table_stats_path(table).string(), encode_table_stats(s)).ok());
  // Comes after the file is in place, so that a plan made after this call finds the new
  // statistics; one test replaces them midway and expects the next plan to differ. A failed write
  // returns from this helper only, not from the calling test.
  storage::table_state(table.string())->moved();
}

// Keeps the planner's order. The tests rely on the scan being candidate 0 and the index path, when
// there is one, candidate 1, whichever of them wins.
std::vector<std::string> names(const TableAccessPlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.candidates) out.push_back(c.name);
  return out;
}

// Plans statements for a table path at which no rows are ever written. Without statistics the
// planner assumes 10000 rows, and the expected costs in these tests build on that number.
class Planner : public ::testing::Test {
 protected:
  // Declared first because the table path and the index manager are both initialised from it.
  testing::ScratchDir dir;
  std::filesystem::path table = dir.path() / "t.zarn";
  Indexes idx{dir.path()};

  TableAccessPlan plan(const std::string& sql, ZoneMapSummary zone = {}) {
    return plan_table_access(select_of(sql), &idx.manager, table, zone);
  }
};

// Aggregates, grouping, joins and a bare equality on _id are settled by the shape of the
// statement. No paths are costed for them, which is why the cost stays 0 and no index plan is
// attached.
TEST_F(Planner, EarlyKindsEndPlanningWithoutCandidates) {
  struct Case {
    const char* sql;
    std::string kind;
  };
  const Case cases[] = {
      {"SELECT COUNT(*) FROM t WHERE a = 1", "OlapAggregation"},
      {"SELECT a FROM t GROUP BY a", "OlapAggregation"},
      {"SELECT * FROM t JOIN u ON t.a = u.a", "OlapFullScan"},
      {"SELECT * FROM t WHERE _id = 7", "OltpPrimaryKey { id_value: 7 }"},
  };
  for (const auto& c : cases) {
    TableAccessPlan p = plan(c.sql);
    EXPECT_EQ(query_kind_debug(p.kind), c.kind) << c.sql;
    EXPECT_TRUE(p.candidates.empty()) << c.sql;
    EXPECT_EQ(p.estimated_cost, 0.0);
    EXPECT_FALSE(p.index_plan);
  }
  // Other shapes of an _id equality go through the candidates.
  for (const char* sql : {"SELECT * FROM t WHERE 7 = _id", "SELECT * FROM t WHERE _id = 7 AND a = 1"})
    EXPECT_FALSE(plan(sql).candidates.empty()) << sql;
}

// The cost is the row count times a width factor, 0.3 plus 0.0875 for each selected column: one
// column costs 3875 and three cost 5625, while a star pays the full 10000. The row estimate does
// not change with the width.
TEST_F(Planner, ScanAloneIsScaledByWidth) {
  struct Case {
    const char* sql;
    double cost;
  };
  const Case cases[] = {
      {"SELECT * FROM t", 10000.0},
      {"SELECT a FROM t", 10000.0 * (0.3 + 0.0875)},
      {"SELECT a, b, c FROM t", 10000.0 * (0.3 + 3 * 0.0875)},
  };
  for (const auto& c : cases) {
    TableAccessPlan p = plan(c.sql);
    ASSERT_EQ(names(p), std::vector<std::string>{"sequential-scan"}) << c.sql;
    EXPECT_EQ(p.kind, QueryKind(QueryKind::OlapFullScan{}));
    EXPECT_NEAR(p.estimated_cost, c.cost, 1e-9) << c.sql;
    EXPECT_DOUBLE_EQ(p.estimated_rows, 10000.0);
    EXPECT_FALSE(p.stats_used);
  }
}

TEST_F(Planner, IndexAgainstScanBySelectivity) {
  idx.add("ia", {"a"});
  // Without statistics an equality keeps 1%: the index wins.
  TableAccessPlan p = plan("SELECT * FROM t WHERE a = 1");
  EXPECT_EQ(names(p), (std::vector<std::string>{"sequential-filtered-scan", "index-scan(a)"}));
  EXPECT_EQ(query_kind_debug(p.kind), "OltpIndexLookup { column: \"a\", lookup_type: Equality }");
  // An equality keeping 1% of 10000 rows leaves 100 of them; the index path then costs 4 + 312.5 =
  // 316.5.
  EXPECT_NEAR(p.estimated_cost, 4.0 + 1.25 * 250.0, 1e-9);
  ASSERT_TRUE(p.index_plan);
  EXPECT_TRUE(p.index_plan->covering_scan);
  EXPECT_EQ(p.index_plan->preds.size(), 1u);

  // Statistics say `a` holds two values: half the table, the scan wins.
  write_stats(table, 10000, 2);
  p = plan("SELECT * FROM t WHERE a = 1");
  EXPECT_TRUE(p.stats_used);
  EXPECT_EQ(p.kind, QueryKind(QueryKind::OlapFullScan{}));
  // The losing index path stays in the candidate list with its own estimate, 10000 / 2 = 5000
  // rows.
  EXPECT_NEAR(p.candidates[1].estimated_rows, 5000.0, 1e-9);

  // ... and many distinct values make it selective again.
  write_stats(table, 10000, 5000);
  p = plan("SELECT * FROM t WHERE a = 1");
  EXPECT_TRUE(p.kind.is_index_family());
  // With 5000 distinct values an equality is expected to find 10000 / 5000 = 2 rows, and the index
  // wins again.
  EXPECT_NEAR(p.estimated_rows, 2.0, 1e-9);

  // A column without an index offers no index path.
  EXPECT_EQ(names(plan("SELECT * FROM t WHERE b = 1")), std::vector<std::string>{"sequential-filtered-scan"});
}

// One index on (a, b) serves three shapes: both columns fixed, the first fixed with a range on the
// second, and the first fixed alone. The loop inspects candidate 1 rather than the chosen plan, so
// it holds even where the scan is cheaper.
TEST_F(Planner, CompositeIndexes) {
  idx.add("ab", {"a", "b"});
  struct Case {
    const char* where;
    const char* candidate;
    std::string kind;
  };
  const Case cases[] = {
      {"a = 1 AND b = 2", "composite-index-scan(a,b)", "OltpIndexLookup { column: \"a\", lookup_type: Equality }"},
      {"a = 1 AND b > 2", "composite-prefix-range(a,b)",
       "OltpIndexLookup { column: \"b\", lookup_type: CompositeRange }"},
      {"a = 1", "composite-prefix-scan(a)", "OltpIndexLookup { column: \"b\", lookup_type: CompositePrefix }"},
  };
  for (const auto& c : cases) {
    TableAccessPlan p = plan(std::string("SELECT * FROM t WHERE ") + c.where);
    ASSERT_EQ(p.candidates.size(), 2u) << c.where;
    EXPECT_EQ(p.candidates[1].name, c.candidate);
    EXPECT_EQ(query_kind_debug(p.candidates[1].kind), c.kind);
    ASSERT_TRUE(p.candidates[1].index_plan);
    EXPECT_EQ(p.candidates[1].index_plan->composite, (std::vector<std::string>{"a", "b"}));
  }
  TableAccessPlan full = plan("SELECT * FROM t WHERE a = 1 AND b = 2");
  // With both key columns fixed by equality, the index lookup answers the whole WHERE clause and
  // the filter need not run again. The prefix scan keeps the filter.
  EXPECT_TRUE(full.index_plan->skip_residual_filter);
  EXPECT_FALSE(plan("SELECT * FROM t WHERE a = 1").candidates[1].index_plan->skip_residual_filter);
  // No leading column fixed: no composite path.
  EXPECT_EQ(plan("SELECT * FROM t WHERE b = 2").candidates.size(), 1u);
}

// A union of index lookups returns only rows that some lookup finds. If one branch had no index,
// its rows would be missed, so a single uncovered branch has to leave the scan as the sole
// candidate.
TEST_F(Planner, OrBecomesAUnionOnlyWhenEveryBranchHasAnIndex) {
  idx.add("ia", {"a"}).add("ib", {"b"});
  TableAccessPlan p = plan("SELECT * FROM t WHERE a = 1 OR b = 2");
  EXPECT_EQ(names(p), (std::vector<std::string>{"sequential-filtered-scan", "index-union(deduplicated)"}));
  // The kind has room for one column and names that of the first branch; the rest of the condition
  // travels in or_filter.
  EXPECT_EQ(query_kind_debug(p.kind), "OltpIndexLookup { column: \"a\", lookup_type: Union }");
  ASSERT_TRUE(p.index_plan && p.index_plan->or_filter);
  // Each condition pairs the indexed a = 1 with a branch that offers no index path: a column
  // without an index, a LIKE on it, and a negated equality on the indexed b.
  for (const char* where : {"a = 1 OR c = 2", "a = 1 OR c LIKE 'x%'", "a = 1 OR NOT b = 2"})
    EXPECT_EQ(plan(std::string("SELECT * FROM t WHERE ") + where).candidates.size(), 1u) << where;
}

// The range index yields rows in ascending order of `a`, so ORDER BY a adds nothing to its cost,
// whether the column is written plain or qualified. The scan has to sort.
TEST_F(Planner, OrderByOnTheRangeIndexCostsNoSort) {
  idx.add("ia", {"a"});
  TableAccessPlan sorted = plan("SELECT * FROM t WHERE a > 5 ORDER BY a");
  TableAccessPlan unsorted = plan("SELECT * FROM t WHERE a > 5");
  ASSERT_EQ(names(sorted), (std::vector<std::string>{"sequential-filtered-scan", "index-range-scan(a)"}));
  EXPECT_DOUBLE_EQ(sorted.candidates[1].estimated_cost, unsorted.candidates[1].estimated_cost);
  const double n = sorted.candidates[0].estimated_rows;
  // The sort costs 0.1 × n × ln(n) on top of the scan, with n the rows left after the filter; for
  // n = 1000 that would be about 691.
  EXPECT_NEAR(sorted.candidates[0].estimated_cost, unsorted.candidates[0].estimated_cost + 0.1 * n * std::log(n), 1e-6);
  EXPECT_DOUBLE_EQ(plan("SELECT * FROM t WHERE a > 5 ORDER BY t.a").candidates[1].estimated_cost,
                   unsorted.candidates[1].estimated_cost);
  // Descending order is not delivered by the index.
  EXPECT_GT(plan("SELECT * FROM t WHERE a > 5 ORDER BY a DESC").candidates[1].estimated_cost,
            unsorted.candidates[1].estimated_cost);
}

// LIMIT 10 OFFSET 5 needs 15 rows, because the skipped ones have to be fetched too, so every
// candidate's row estimate is capped at 15.
TEST_F(Planner, LimitScalesIndexCostsAndCapsRows) {
  idx.add("ia", {"a"});
  TableAccessPlan plain = plan("SELECT * FROM t WHERE a > 5");
  TableAccessPlan limited = plan("SELECT * FROM t WHERE a > 5 LIMIT 10 OFFSET 5");
  for (const auto& c : limited.candidates) EXPECT_LE(c.estimated_rows, 15.0) << c.name;
  const double rows = plain.candidates[1].estimated_rows;
  // The 4.0 is a fixed part that the limit does not shrink; only the cost above it is scaled by 15
  // / rows. Were 3000 rows expected, 0.5% of that part would remain.
  EXPECT_NEAR(limited.candidates[1].estimated_cost, 4.0 + 15.0 / rows * (plain.candidates[1].estimated_cost - 4.0),
              1e-9);
  // The limit does not make the scan look cheaper; its cost stays as it was.
  EXPECT_DOUBLE_EQ(limited.candidates[0].estimated_cost, plain.candidates[0].estimated_cost);
}

TEST_F(Planner, ZoneMapSummaryNamesAndBoundsTheScan) {
  // Two of ten groups are kept, and both numbers show up in the candidate's name. The 2000 rows of
  // the summary replace the default table size as the scan's input.
  ZoneMapSummary zone{.present = true, .rows = 2000, .kept_groups = 2, .total_groups = 10, .write_buffer_empty = true};
  TableAccessPlan p = plan("SELECT * FROM t WHERE a BETWEEN 1 AND 5", zone);
  EXPECT_EQ(p.candidates[0].name, "zone-map-scan(2/10)");
  EXPECT_DOUBLE_EQ(p.candidates[0].input_rows, 2000.0);
  EXPECT_EQ(p.candidates[0].kind, QueryKind(QueryKind::OlapFilteredScan{}));
}

TEST_F(Planner, FeedbackCorrectsRowsAndCalibratesTime) {
  idx.add("ia", {"a"});
  const std::string sql = "SELECT * FROM t WHERE a = 1";
  TableAccessPlan before = plan(sql);
  ASSERT_TRUE(before.kind.is_index_family());
  EXPECT_FALSE(before.feedback_applied);
  // The index returned ten times the rows expected, and took long.
  FeedbackSample sample{before.kind, 100.0, 1000, before.estimated_cost, 1e6, RouteClass::Index};
  ASSERT_TRUE(record_plan_feedback(table, select_of(sql), sample).ok());
  TableAccessPlan after = plan(sql);
  EXPECT_TRUE(after.feedback_applied);
  // Row ratio clamped to 4; the index's time alone is never set against the
  // scan's abstract cost, so the index stays.
  EXPECT_NEAR(after.candidates[1].estimated_cost, before.candidates[1].estimated_cost * 4.0, 1e-6);
  EXPECT_TRUE(after.kind.is_index_family());
  // A measured scan that was quicker than the index moves the plan: both
  // costs are now predicted microseconds.
  FeedbackSample scan{after.kind, 100.0, 1000, before.candidates[0].estimated_cost, 1e3, RouteClass::Scan};
  ASSERT_TRUE(record_plan_feedback(table, select_of(sql), scan).ok());
  TableAccessPlan measured = plan(sql);
  EXPECT_NEAR(measured.candidates[0].estimated_cost, 1e3, 1e-6);
  EXPECT_NEAR(measured.candidates[1].estimated_cost,
              before.candidates[1].estimated_cost * 4.0 * 1e6 / before.estimated_cost, 1e-6);
  EXPECT_EQ(measured.kind, QueryKind(QueryKind::OlapFilteredScan{}));
  EXPECT_TRUE(std::filesystem::exists(plan_feedback_path(table)));
  // Another literal is another statement: no feedback.
  EXPECT_FALSE(plan("SELECT * FROM t WHERE a = 2").feedback_applied);
  discard_plan_feedback(table);
}

// Unlike the other tests, this one calls the entry that takes only the table path and has to load
// the indexes itself. A catalog it cannot read must not fail the statement: planning goes on with
// the scan alone, and the note tells why.
TEST_F(Planner, TablesWhoseIndexesCannotLoadArePlannedAsScans) {
  std::filesystem::create_directories(dir.path() / "indexes");
  std::ofstream(dir.path() / "indexes" / "t.idxcat") << "not a catalog";
  TableAccessPlan p = plan_table_access_at(select_of("SELECT * FROM t WHERE a = 1"), table, {});
  EXPECT_EQ(names(p), std::vector<std::string>{"sequential-filtered-scan"});
  ASSERT_TRUE(p.fallback_note);
  EXPECT_NE(p.fallback_note->find("planned as a scan"), std::string::npos);
}

TEST(Selectivity, WhereFeaturesWithoutStatistics) {
  struct Case {
    const char* where;
    double selectivity;
    std::vector<std::string> eq, range;
    bool or_seen;
  };
  // The figures multiply out per condition: an equality counts 0.01, an open range 0.3, BETWEEN
  // 0.2 and an IN list 0.01 for each item. So a = 1 AND b > 5 gives 0.01 × 0.3 = 0.003. For a = 1
  // OR b = 2 the product 0.0001 is doubled. LIKE adds neither a factor nor a column, and NOT IN is
  // counted as IN is.
  const Case cases[] = {
      {"a = 1 AND b > 5", 0.003, {"a"}, {"b"}, false},
      {"a = 1 OR b = 2", 0.0002, {"a", "b"}, {}, true},
      {"a IN (1, 2, 3) AND c BETWEEN 1 AND 2", 0.03 * 0.2, {"a"}, {"c"}, false},
      {"a NOT IN (1)", 0.01, {"a"}, {}, false},
      {"_id = 3", 0.01, {"_id"}, {}, false},
      {"a LIKE 'x' OR b LIKE 'y' OR c = 1", 0.02, {"c"}, {}, true},
  };
  for (const auto& c : cases) {
    // The features are gathered into the object passed in, so each case needs a fresh one.
    WhereFeatures f;
    collect_where_features(*select_of(std::string("SELECT * FROM t WHERE ") + c.where).where_clause, f);
    EXPECT_NEAR(f.selectivity, c.selectivity, 1e-12) << c.where;
    EXPECT_EQ(f.equality_columns, c.eq) << c.where;
    EXPECT_EQ(f.range_columns, c.range) << c.where;
    EXPECT_EQ(f.or_seen, c.or_seen) << c.where;
  }
}

// Column x has 100 rows, 20 of them NULL, and its histogram is deliberately lopsided, so an
// estimate from the buckets differs from one that assumes an even spread over 0 to 100. Column f
// has a single value, which leaves no width to interpolate over.
TEST(Selectivity, EstimatesFromStatistics) {
  TableStats stats;
  stats.row_count = 100;
  ColumnStats x;
  x.ndv = 10;
  x.null_count = 20;
  x.numeric_min = 0;
  x.numeric_max = 100;
  x.histogram = {{0, 50, 90}, {50, 100, 10}};
  x.most_common = {{"7", 40}};
  stats.columns["x"] = x;
  ColumnStats flat;
  flat.numeric_min = 5;
  flat.numeric_max = 5;
  stats.columns["f"] = flat;
  struct Case {
    const char* where;
    double expected;
  };
  // x < 25 takes half of the first bucket, 45 of 100 rows, and x >= 75 half of the second, 5 of
  // 100. BETWEEN goes by the overall range instead: (30 - 10) / 100 = 0.2. An IN list adds up 1 /
  // ndv per item. AND multiplies, 0.4 × 0.1 = 0.04, and OR subtracts that overlap from the sum. An
  // expression that is no condition, such as x + 1, counts as 0.5.
  const Case cases[] = {
      {"x = 7", 0.4},        // frequent value
      {"x = 8", 0.1},        // 1 / ndv
      {"7 = x", 0.4},
      {"y = 1", 0.01},       // no statistics for the column
      {"x <> 1", 0.9},
      {"x < 25", 0.45},      // half the first bucket
      {"x > 25", 0.55},
      {"25 < x", 0.55},      // mirrored
      {"x >= 75", 0.05},
      {"f < 5", 0.0},        // min = max
      {"f <= 5", 1.0},
      {"x BETWEEN 10 AND 30", 0.2},
      {"x IN (1, 2)", 0.2},
      {"x IS NULL", 0.2},
      {"x IS NOT NULL", 0.8},
      {"x LIKE 'a%'", 0.1},
      {"x = 7 AND x = 8", 0.04},
      {"x = 7 OR x = 8", 0.4 + 0.1 - 0.04},
      {"NOT x = 8", 0.9},
      {"x + 1", 0.5},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(estimate_selectivity(*select_of(std::string("SELECT * FROM t WHERE ") + c.where).where_clause, stats),
                c.expected, 1e-12)
        << c.where;
  // A histogram whose counts sum to zero falls back to min..max interpolation.
  ColumnStats empty_hist = x;
  // With no counts left there is nothing to divide by, so the estimate becomes the position
  // between the minimum and maximum: 25 / 100 = 0.25.
  for (auto& b : empty_hist.histogram) b.count = 0;
  EXPECT_NEAR(range_selectivity(empty_hist, sql::BinaryOperator::Lt, 25), 0.25, 1e-12);
  // IS NULL over an empty table.
  TableStats none;
  // The copied column still counts 20 NULLs, but with no rows to divide by, the NULL share is
  // taken as 0 and its opposite as 1.
  none.columns["x"] = x;
  EXPECT_EQ(estimate_selectivity(*select_of("SELECT * FROM t WHERE x IS NULL").where_clause, none), 0.0);
  EXPECT_EQ(estimate_selectivity(*select_of("SELECT * FROM t WHERE x IS NOT NULL").where_clause, none), 1.0);
}

}  // namespace
}  // namespace zarn::query::planner

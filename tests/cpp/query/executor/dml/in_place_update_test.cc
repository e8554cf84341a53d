// UPDATE's in-place roads against the general road: the same statement on two
// equal tables, once as written and once with "AND 1 = 1" (which only the
// general road takes), must answer the same count and leave the same rows,
// also when read by a fresh open; the route trace shows which road ran.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <filesystem>

#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dispatch/entry.h"
#include "storage/file/write/in_place_numeric.h"
#include "support/scratch_dir.h"

namespace zarn::query {
namespace {

using testing::ScratchDir;

constexpr int kRows = 3000;

class InPlaceUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* t : {"a", "b"}) {
      ASSERT_OK(run(std::string("CREATE TABLE ") + t +
                    " (k BIGINT, x BIGINT, i INT, f DOUBLE, g DOUBLE, r FLOAT, d DATE, n BIGINT, s TEXT, ts TIMESTAMP)"));
      std::string values;
      for (int k = 0; k < kRows; ++k) {
        if (k) values += ", ";
        // Integers are bit-packed, floats plain; n is NULL on odd rows.
        const long long x = (long long)k * 7919 % 1000003 - 500000;
        values += "(" + std::to_string(k) + ", " + std::to_string(x) + ", " + std::to_string(x / 3) + ", " +
                  std::to_string(x) + ".25, " + std::to_string(k % 100) + ".5, 1.5, '2024-" +
                  std::to_string(10 + k % 3) + "-" + std::to_string(10 + k % 19) + "', " +
                  (k % 2 ? std::string("NULL") : std::to_string(x * 11)) + ", 's" + std::to_string(k) + "', " +
                  (k % 5 == 4 ? std::string("NULL")
                              : "'2024-" + std::to_string(10 + k % 3) + "-" + std::to_string(10 + k % 19) + " " +
                                    std::to_string(10 + k % 13) + ":00:00'") +
                  ")";
      }
      ASSERT_OK(run(std::string("INSERT INTO ") + t + " VALUES " + values));
      flush(t);
    }
  }
  void TearDown() override {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      if (entry.path().extension() == ".zarn") evict_table_storage(entry.path());
  }

  void flush(const std::string& table) {
    auto opened = get_or_open_table_storage(dir_ / (table + ".zarn"));
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE((*opened)->flush().ok());
  }

  static void ASSERT_OK(const Result<ExecutionResult>& r) { ASSERT_TRUE(r.ok()) << r.error().message; }

  Result<ExecutionResult> run(std::string_view sql) {
    ExecutionContext ctx{.base_dir = dir_.path(), .default_table_path = dir_ / "a.zarn", .session = session_};
    return execute_in_context(ctx, sql);
  }

  // The statement on `fast` (route traced) and, forced onto the general
  // road, on `general`: both must answer alike. Answers the first's route.
  std::string both(const std::string& set, const std::string& where, const std::string& fast_table = "a",
                   const std::string& general_table = "b") {
    arm_route_trace();
    auto fast = run("UPDATE " + fast_table + " SET " + set + " WHERE " + where);
    const std::string route = take_route_trace().route.value_or("");
    // The general road writes evaluated cells in place too unless the
    // family is off: off, it records them as pending cells.
    EXPECT_TRUE(run("SET VARIABLE zarn_inplace_routes = 'off'").ok());
    auto general = run("UPDATE " + general_table + " SET " + set + " WHERE (" + where + ") AND 1 = 1");
    EXPECT_TRUE(run("SET VARIABLE zarn_inplace_routes = 'on'").ok());
    EXPECT_EQ(fast.ok(), general.ok()) << set << " / " << where;
    if (fast.ok() && general.ok()) {
      EXPECT_EQ(fast->as<ExecutionResult::RowsAffected>()->count, general->as<ExecutionResult::RowsAffected>()->count)
          << set << " / " << where;
    } else if (!fast.ok() && !general.ok()) {
      EXPECT_EQ(fast.error().message, general.error().message);
    }
    expect_same_rows(set + " / " + where, fast_table, general_table);
    return route;
  }

  std::shared_ptr<arrow::RecordBatch> rows(const std::string& table) {
    auto r = run("SELECT * FROM " + table + " ORDER BY _id");
    EXPECT_TRUE(r.ok()) << r.error().message;
    auto b = execution_result_to_batch(std::move(*r));
    EXPECT_TRUE(b.ok());
    return *b;
  }

  void expect_same_rows(const std::string& what, const std::string& fast_table = "a",
                        const std::string& general_table = "b") {
    auto a = rows(fast_table), b = rows(general_table);
    EXPECT_TRUE(a->Equals(*b)) << what << "\n" << a->ToString().substr(0, 2000) << "\n" << b->ToString().substr(0, 2000);
  }

  ScratchDir dir_;
  std::shared_ptr<SessionVariables> session_ = std::make_shared<SessionVariables>();
};

TEST_F(InPlaceUpdate, EveryRoadAnswersAsTheGeneralRoad) {
  const std::string point = "update_point_in_place", range = "update_range_in_place", general = "update_general";
  struct Case {
    std::string set, where, route;
  };
  const std::vector<Case> cases = {
      {"x = 5", "_id = 3", point},
      {"f = 5", "_id = 4", point},  // an integer into a DOUBLE column stores 5.0
      {"n = 8, x = -2", "_id = 6", point},  // n was NULL
      {"x = 1, f = -0.5", "_id BETWEEN 10 AND 30", point},
      {"x = 5", "_id = 999999", point},  // no such row: 0
      {"x = 5", "_id = 0", point},
      {"x = -7, f = 2.5", "k BETWEEN 100 AND 120", range},
      {"x = 1", "k < 10", range},
      {"x = 2", "k > 2990", range},
      {"x = 3, n = 4", "k >= 50 AND k < 60", range},
      {"i = 9", "k = 1000000", range},  // no row matches
      {"x = 4", "x <= -499000", range},
      {"f = 1", "g = 2.5", range},
      {"f = 2", "g < 3.5", range},
      {"f = 3", "g > 98.5", range},
      {"d = '2025-02-03'", "k = 77", range},
      {"r = 0.1", "k = 78", range},  // FLOAT keeps float precision
      {"x = 9223372036854775807", "k = 79", range},  // beyond the packed width: the chunk is stored plain
      {"g = 1e300", "k = 80", range},  // the zone map widens
      {"i = 3000000000", "k = 81", general},  // beyond the INT range: the general road answers
      {"x = NULL", "k = 82", general},
      {"x = x + 1", "k = 83", general},
      {"s = 'q'", "k = 84", general},
      {"x = 1, x = 2", "k = 85", general},
      {"x = 6", "k = 86 OR k = 87", general},
      {"x = 6", "k != 86", general},
      {"f = 1e308", "k = 79", range},  // plain float chunks take any value
      // x now has pending cells: later cases assign f.
      {"f = 11", "r < 1.4", range},  // a FLOAT filter (k = 78 holds 0.1)
      {"f = 12", "r = 1.5 AND r >= 1", range},
      // Dates and timestamps against texts, read as the evaluator reads them.
      {"f = 13", "d = '2024-10-12'", range},
      {"f = 14, g = 0.5", "d BETWEEN '2024-11-10' AND '2024-11-14'", range},
      {"f = 15", "d > '2024-12-20' AND d <= '2024-12-28'", range},
      {"f = 16", "'2024-10-15' >= d", range},
      {"f = 17", "ts >= '2024-11-10 15:00:00' AND ts < '2024-11-12'", range},
      {"f = 18", "ts = '2024-10-10 10:00:00'", range},
      {"f = 19", "(ts BETWEEN '2024-12-01' AND '2024-12-31 12:00:00')", range},
      {"f = 20", "d < 'soon'", general},  // no date: the general road's error
      {"f = 21", "d = '2024-10-12' AND k > 5", general},
      {"f = 22", "d != '2024-10-12'", general},
      {"f = 23", "d = ts", general},
      {"f = 24", "d > 5", general},
  };
  for (const Case& c : cases) EXPECT_EQ(both(c.set, c.where), c.route) << c.set << " / " << c.where;
}

TEST_F(InPlaceUpdate, PendingCellsAndDeletesAreHonoured) {
  // A pending cell of the assigned column hides any in-place value: the
  // general road answers until it is folded.
  ASSERT_EQ(both("x = NULL", "k = 5"), "update_general");
  EXPECT_EQ(both("x = 11", "_id = 6"), "update_general");
  EXPECT_EQ(both("x = 12", "k BETWEEN 0 AND 20"), "update_general");
  EXPECT_EQ(both("f = 13", "_id = 6"), "update_point_in_place");
  // A pending cell of the WHERE column changes the row choice.
  ASSERT_EQ(both("g = NULL", "k = 7"), "update_general");
  EXPECT_EQ(both("f = 14", "g = 7.5"), "update_general");
  // Rows pending deletion are no longer there.
  ASSERT_TRUE(run("DELETE FROM a WHERE k = 30 OR k = 31").ok());
  ASSERT_TRUE(run("DELETE FROM b WHERE k = 30 OR k = 31").ok());
  EXPECT_EQ(both("i = 15", "_id BETWEEN 28 AND 34"), "update_point_in_place");
  EXPECT_EQ(both("i = 16", "k BETWEEN 28 AND 34"), "update_range_in_place");
  EXPECT_EQ(both("n = 17", "k >= 0"), "update_range_in_place");
  // Rows deleted in the file itself (a range delete) are skipped by both.
  ASSERT_TRUE(run("DELETE FROM a WHERE k BETWEEN 200 AND 210").ok());
  ASSERT_TRUE(run("DELETE FROM b WHERE k BETWEEN 200 AND 210").ok());
  expect_same_rows("after deletes");
}

TEST_F(InPlaceUpdate, ConstraintsAndIndexesTakeTheGeneralRoad) {
  ASSERT_TRUE(run("CREATE INDEX ax ON a (x)").ok());
  ASSERT_TRUE(run("CREATE INDEX bx ON b (x)").ok());
  EXPECT_EQ(both("x = 2", "k = 3"), "update_general");
  auto found = run("SELECT k FROM a WHERE x = 2");
  ASSERT_TRUE(found.ok());
}

// Constraints send a statement to the general road only where that road
// would check the new rows: a UNIQUE or PRIMARY KEY column assigned, or a
// CHECK or FOREIGN KEY anywhere in the table.
TEST_F(InPlaceUpdate, ConstraintsTakeTheGeneralRoadOnlyWhereItChecks) {
  const std::string point = "update_point_in_place", range = "update_range_in_place", general = "update_general";
  std::string values;
  for (int k = 0; k < 300; ++k)
    values += (k ? ", (" : "(") + std::to_string(k) + ", " + std::to_string(k * 3) + ", " + std::to_string(k + 1000) +
              ", " + std::to_string(k) + ".5)";
  for (const char* t : {"pa", "pb"}) {
    ASSERT_OK(run(std::string("CREATE TABLE ") + t +
                  " (k BIGINT PRIMARY KEY, x BIGINT NOT NULL, u BIGINT UNIQUE, f DOUBLE DEFAULT 1.5)"));
    ASSERT_OK(run(std::string("INSERT INTO ") + t + " VALUES " + values));
    flush(t);
  }
  struct Case {
    std::string set, where, route;
  };
  const std::vector<Case> cases = {
      {"x = 5", "k = 3", range},
      {"f = 2.5, x = 7", "_id BETWEEN 4 AND 9", point},
      {"u = 1007", "k = 8", general},  // UNIQUE: the value is held by another row
      {"u = 5000", "k = 8", general},
      {"k = 9", "k = 10", general},  // the key is held
      {"k = 5000", "k = 10", general},
  };
  for (const Case& c : cases) EXPECT_EQ(both(c.set, c.where, "pa", "pb"), c.route) << c.set << " / " << c.where;

  for (const char* t : {"ca", "cb"}) {
    ASSERT_OK(run(std::string("CREATE TABLE ") + t + " (k BIGINT, x BIGINT CHECK (x > 0), y BIGINT)"));
    ASSERT_OK(run(std::string("INSERT INTO ") + t + " VALUES (1, 1, 1), (2, 2, 2), (3, 3, 3)"));
    flush(t);
  }
  EXPECT_EQ(both("x = -1", "k = 2", "ca", "cb"), general);  // refused by the CHECK on both roads
  EXPECT_EQ(both("y = -1", "k = 2", "ca", "cb"), general);
}

TEST_F(InPlaceUpdate, WrittenValuesSurviveAFreshOpenAndLeaveNoJournal) {
  ASSERT_EQ(both("x = 42, n = 43", "k BETWEEN 1 AND 2999"), "update_range_in_place");
  ASSERT_EQ(both("x = 44", "_id = 17"), "update_point_in_place");
  auto before = rows("a");
  evict_table_storage(dir_ / "a.zarn");
  EXPECT_TRUE(before->Equals(*rows("a")));
  EXPECT_FALSE(std::filesystem::exists(storage::in_place_journal_path((dir_ / "a.zarn").string())));
}

}  // namespace
}  // namespace zarn::query

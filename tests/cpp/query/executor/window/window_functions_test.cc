// The window query's output: validation, wrapped calls, the pushed
// ROW_NUMBER bound and the items beside the windows.
#include "query/executor/window/window_functions.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include "query/sql_parser/parser.h"

namespace zarn::query {
namespace {

// Runs window queries over a small in-memory batch and checks the output rows, the column values
// and the error texts. A query text is parsed into a statement, a test may then set the pushed row
// bound on it, and compute_window_functions gets the statement with a fresh batch. The batch has
// ten rows with g going 0, 1, 0, 1 and x falling from 10 to 1, so ordering by x reverses the input
// order and rows left in window order would show up.
std::shared_ptr<arrow::RecordBatch> groups_batch() {
  arrow::Int64Builder g, x;
  for (int64_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(g.Append(i % 2).ok());
    EXPECT_TRUE(x.Append(10 - i).ok());
  }
  std::shared_ptr<arrow::Array> ga, xa;
  EXPECT_TRUE(g.Finish(&ga).ok());
  EXPECT_TRUE(x.Finish(&xa).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("g", arrow::int64()), arrow::field("x", arrow::int64())}),
                                  10, {ga, xa});
}

// Returned by value because the parse result is local; the caller can then change its own
// statement.
sql::SelectStatement select(std::string_view text) {
  auto parsed = sql::parse_statement(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return *parsed->as<sql::SelectStatement>();
}

// The cast is unchecked, so the named column must be int64. NULL slots are not looked at.
std::vector<int64_t> ints(const std::shared_ptr<arrow::RecordBatch>& b, const std::string& name) {
  auto a = std::static_pointer_cast<arrow::Int64Array>(b->GetColumnByName(name));
  EXPECT_TRUE(a) << name;
  return std::vector<int64_t>(a->raw_values(), a->raw_values() + a->length());
}

TEST(WindowQuery, RowNumberBoundKeepsTheFirstRowsOfEachPartition) {
  auto stmt = select("SELECT g, ROW_NUMBER() OVER (PARTITION BY g ORDER BY x) AS RN, "
                     "ROW_NUMBER() OVER (ORDER BY x) + 100 AS rn100 FROM t");
  // The bound says rn while the alias is RN, so the names must match regardless of case.
  stmt.window_row_number_limit = std::make_pair(std::string("rn"), uint64_t{2});
  auto out = compute_window_functions(groups_batch(), stmt);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(ints(*out, "g"), (std::vector<int64_t>{0, 1, 0, 1}));  // x = 2, 1, 4, 3: rows 8, 9, 6, 7
  // Rows 6 to 9 have x = 4, 3, 2, 1: in g = 0, row 8 is number 1 and row 6 number 2.
  EXPECT_EQ(ints(*out, "RN"), (std::vector<int64_t>{2, 2, 1, 1}));
  EXPECT_EQ(ints(*out, "rn100"), (std::vector<int64_t>{104, 103, 102, 101}));

  stmt.window_row_number_limit = std::make_pair(std::string("g"), uint64_t{2});
  out = compute_window_functions(groups_batch(), stmt);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ((*out)->num_rows(), 10);  // a bound naming no ROW_NUMBER item keeps every row
}

TEST(WindowQuery, RefusesWhatItCannotComputeBeforeReadingRows) {
  struct Case {
    const char* sql;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT MEDIAN(x) OVER (ORDER BY x) FROM t", "Unsupported window function: MEDIAN"},
      {"SELECT RUNNING_SUM(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
       "Unsupported window frame for RUNNING_SUM: only the cumulative"},
      {"SELECT SUM(x) OVER (ORDER BY x ROWS BETWEEN CURRENT ROW AND UNBOUNDED PRECEDING) FROM t",
       "Window frame of SUM: a frame cannot end at UNBOUNDED PRECEDING"},
      {"SELECT COUNT(*), RANK() OVER (ORDER BY x) FROM t", "Aggregates and window functions"},
      {"SELECT nope, RANK() OVER (ORDER BY x) FROM t", "Projected column 'nope' does not exist"},
      {"SELECT g FROM t", "No window function found"},
  };
  for (const auto& c : cases) {
    auto out = compute_window_functions(groups_batch(), select(c.sql));
    ASSERT_FALSE(out.ok()) << c.sql;
    // A substring match, so the table may hold just the start of a long message.
    EXPECT_NE(out.error().message.find(c.message), std::string::npos) << out.error().message;
  }
  // The cumulative frame written out in full is accepted.
  auto cumulative = compute_window_functions(
      groups_batch(), select("SELECT SUM(x) OVER (ORDER BY x RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) FROM t"));
  EXPECT_TRUE(cumulative.ok());
}

}  // namespace
}  // namespace zarn::query

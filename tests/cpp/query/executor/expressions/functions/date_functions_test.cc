/*
 * Checks the date and time functions through a table of SQL expressions with literal answers, then
 * checks the clock functions by their shape, since their values change. The table runs on a
 * four-row batch in plain and dictionary-encoded form, and both must print the same text. The rows
 * cover a full timestamp, a bare date, a null and a text that is no date, so one expression shows
 * all four outcomes.
 */
#include <gtest/gtest.h>

#include "../expression_test_util.h"

namespace zarn::query {
namespace {

class DateFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The values of n are seconds around the epoch: -1 reaches back to 1969-12-31 23:59:59 and
    // 86400 is exactly one day later than 0.
    std::tie(plain, dict) = testing::plain_and_dictionary({
        {"d", testing::texts({"2024-03-15 07:08:09", "2024-02-29", std::nullopt, "not a date"})},
        {"n", testing::int64s({0, -1, std::nullopt, 86400})},
        {"f", testing::float64s({0, 1, 2, 3})},
    });
  }
  std::string eval(const std::string& sql) {
    auto e = testing::parse_expr(sql);
    std::string a = testing::eval_text(*plain, e), b = testing::eval_text(*dict, e);
    EXPECT_EQ(a, b) << sql;
    return a;
  }
  std::shared_ptr<arrow::RecordBatch> plain, dict;
};

// Unparsable text gives NULL, while a wrong argument type is an error for the whole call. A bare
// date has no HOUR, yet UNIX_TIMESTAMP counts it as midnight. Timestamps are read as UTC:
// 2024-03-15 is day 19797 after the epoch, and 07:08:09 adds 25689 seconds, giving 1710486489.
TEST_F(DateFunctions, Table) {
  struct Case { const char* sql; const char* want; };
  // ADD_MONTHS clamps to the last day of the target month, so January 31 plus 1 is February 29 in
  // 2024, and February 29 plus 12 is February 28 in 2025. DATEDIFF is first minus second.
  // MONTHS_BETWEEN counts leftover days as 31sts: 15 days back is -15/31, so times 31 it is -15. A
  // day count too large for the calendar gives NULL.
  const Case cases[] = {
      {"YEAR(d)", "int64 [2024, 2024, NULL, NULL]"},
      {"MONTH(d)", "int64 [3, 2, NULL, NULL]"},
      {"DAYOFMONTH(d)", "int64 [15, 29, NULL, NULL]"},
      {"HOUR(d)", "int64 [7, NULL, NULL, NULL]"},
      {"MINUTE(d)", "int64 [8, NULL, NULL, NULL]"},
      {"SECOND(d)", "int64 [9, NULL, NULL, NULL]"},
      {"YEAR('-123-01-01')", "int64 [-123, -123, -123, -123]"},
      {"MONTH('2024-+3-01')", "int64 [3, 3, 3, 3]"},
      {"MONTH('2024-1-05')", "int64 [NULL, NULL, NULL, NULL]"},
      {"YEAR(n)", "error: Date function requires string argument"},
      {"TO_DATE(d)", "string ['2024-03-15', '2024-02-29', NULL, 'not a date']"},
      {"TO_DATE(1)", "error: TO_DATE requires string argument"},
      {"DATE_ADD('2024-02-28', 1)", "string ['2024-02-29', '2024-02-29', '2024-02-29', '2024-02-29']"},
      {"DATE_SUB(d, 1)", "string ['2024-03-14', '2024-02-28', NULL, NULL]"},
      {"DATE_ADD('2024-13-01', 1)", "string [NULL, NULL, NULL, NULL]"},
      {"DATE_ADD(d, NULL)", "string [NULL, NULL, NULL, NULL]"},
      {"DATE_ADD(d, 9223372036854775807)", "string [NULL, NULL, NULL, NULL]"},
      {"DATE_ADD(d, 'x')", "error: DATE_ADD type error"},
      {"ADD_MONTHS('2024-01-31', 1)", "string ['2024-02-29', '2024-02-29', '2024-02-29', '2024-02-29']"},
      {"ADD_MONTHS('2024-01-15', -1)", "string ['2023-12-15', '2023-12-15', '2023-12-15', '2023-12-15']"},
      {"ADD_MONTHS(d, 12)", "string ['2025-03-15', '2025-02-28', NULL, NULL]"},
      {"ADD_MONTHS(n, 1)", "error: ADD_MONTHS requires a date string"},
      {"ADD_MONTHS(d, 1.5)", "error: ADD_MONTHS requires an integer month count"},
      {"DATEDIFF('2024-01-01', '2024-12-31')", "int64 [-365, -365, -365, -365]"},
      {"DATEDIFF(d, '2024-03-01')", "int64 [14, -1, NULL, NULL]"},
      {"MONTHS_BETWEEN('2024-03-15', '2024-01-15')", "double [2, 2, 2, 2]"},
      {"MONTHS_BETWEEN('2024-01-01', '2024-01-16') * 31", "double [-15, -15, -15, -15]"},
      {"DATE_FORMAT(d, '%d.%m.%Y')", "string ['15.03.2024', '29.02.2024', NULL, NULL]"},
      {"DATE_FORMAT(d, '%B %d, %Y (%a, day %j)')",
       "string ['March 15, 2024 (Fri, day 075)', 'February 29, 2024 (Thu, day 060)', NULL, NULL]"},
      {"DATE_FORMAT(d, '%H:%M')", "string [NULL, NULL, NULL, NULL]"},
      {"FROM_UNIXTIME(n)", "string ['1970-01-01 00:00:00', '1969-12-31 23:59:59', NULL, '1970-01-02 00:00:00']"},
      {"FROM_UNIXTIME(f)", "error: FROM_UNIXTIME requires int argument"},
      {"UNIX_TIMESTAMP('2024-01-01 00:00:01')", "int64 [1704067201, 1704067201, 1704067201, 1704067201]"},
      {"UNIX_TIMESTAMP('2024-01-01T12:00:00')", "int64 [1704110400, 1704110400, 1704110400, 1704110400]"},
      {"UNIX_TIMESTAMP(d)", "int64 [1710486489, 1709164800, NULL, NULL]"},
      {"UNIX_TIMESTAMP(n)", "error: UNIX_TIMESTAMP type error"},
      {"DATE_ADD(d)", "error: DATE_ADD/DATE_SUB requires 2 arguments"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
}

TEST_F(DateFunctions, ClockFunctionsRepeatOneValue) {
  auto now = evaluate_expr(*plain, testing::parse_expr("NOW()"));
  // An ASSERT is needed because the next line dereferences the result. The array belongs to `now`,
  // which must outlive the reference `t`.
  ASSERT_TRUE(now.ok());
  const auto& t = static_cast<const arrow::StringArray&>(**now);
  ASSERT_EQ(t.length(), 4);
  // 19 characters is a 10-character date, a separator and an 8-character time. Equal first and
  // last rows show that the clock value is shared by the batch.
  EXPECT_EQ(t.GetView(0).size(), 19u);
  EXPECT_EQ(t.GetView(0), t.GetView(3));
  auto today = evaluate_expr(*plain, testing::parse_expr("CURRENT_DATE()"));
  ASSERT_TRUE(today.ok());
  EXPECT_EQ(static_cast<const arrow::StringArray&>(**today).GetView(0), t.GetView(0).substr(0, 10));
}

}  // namespace
}  // namespace zarn::query

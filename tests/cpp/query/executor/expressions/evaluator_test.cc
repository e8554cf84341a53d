/*
 * Runs SQL expressions over one five-row table and compares the rendered result, type and NULLs
 * included, or the error message with an expected text. Expressions go through the fixture's eval,
 * which evaluates them on a plain and on a dictionary-encoded copy of the table and requires the
 * same answer from both. The tests are tables of cases grouped by kind of expression, so a new
 * case is normally one more row.
 */
#include <gtest/gtest.h>

#include <limits>

#include "expression_test_util.h"
#include "query/executor/expressions/predicate.h"

namespace zarn::query {
namespace {

using testing::eval_text;
using testing::parse_expr;
using testing::render;

// Each numeric or text column has one NULL, not always in the same row, so operators meet a NULL
// on either side. The repeated 'apple' makes two rows share a dictionary entry, and 'a%b' is there
// for escaped wildcards in LIKE.
class ExpressionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(plain, dict) = testing::plain_and_dictionary({
        {"i", testing::int64s({1, 2, std::nullopt, 4, -5})},
        {"f", testing::float64s({1.5, std::nullopt, 3.0, -0.5, 2.0})},
        {"s", testing::texts({"apple", "banana", std::nullopt, "cherry", "apple"})},
        {"t", testing::texts({"a%b", "x", "", std::nullopt, "abc"})},
    });
  }
  // Evaluates over both encodings; the answers must agree.
  std::string eval(const std::string& sql) {
    auto e = parse_expr(sql);
    // Error texts are compared as well, so both encodings must also fail alike. The plain answer
    // is returned, and the caller checks it against the expected text.
    std::string a = eval_text(*plain, e), b = eval_text(*dict, e);
    EXPECT_EQ(a, b) << "plain and dictionary-encoded answers differ for " << sql;
    return a;
  }
  // The two batches differ only in s and t; the numeric columns are the same arrays in both.
  std::shared_ptr<arrow::RecordBatch> plain, dict;
};

// The expected text is the exact rendering, such as "int64 [1, NULL]", or "error: " followed by
// the whole message.
struct Case {
  const char* sql;
  const char* want;
};


// Integer division cuts toward zero, so -5 / 2 is -2, and the remainder takes the sign of the
// dividend: -5 % -3 is -2. Dividing an integer by zero is an error, while a double gives inf.
// Overflow is reported, not wrapped.
TEST_F(ExpressionTable, ColumnsLiteralsAndArithmetic) {
  // The case ending in % -1 builds the lowest int64 in each non-NULL row. Its quotient by -1 does
  // not fit in int64, yet the remainder must come out as 0. In i + 7 % 4 * 2, % and * bind equally
  // from the left: 7 % 4 = 3, times 2 is 6, so the first row gives 7.
  const Case cases[] = {
      {"i", "int64 [1, 2, NULL, 4, -5]"},
      {"\"i\"", "int64 [1, 2, NULL, 4, -5]"},
      {"t1.i", "int64 [1, 2, NULL, 4, -5]"},
      {"s", "string ['apple', 'banana', NULL, 'cherry', 'apple']"},
      {"7", "int64 [7, 7, 7, 7, 7]"},
      {"2.5", "double [2.5, 2.5, 2.5, 2.5, 2.5]"},
      {"'x'", "string ['x', 'x', 'x', 'x', 'x']"},
      {"NULL", "int64 [NULL, NULL, NULL, NULL, NULL]"},
      {"TRUE", "bool [true, true, true, true, true]"},
      {"i + 1", "int64 [2, 3, NULL, 5, -4]"},
      {"i * 2 - 1", "int64 [1, 3, NULL, 7, -11]"},
      {"i / 2", "int64 [0, 1, NULL, 2, -2]"},
      {"i + 0.5", "double [1.5, 2.5, NULL, 4.5, -4.5]"},
      {"f * i", "double [1.5, NULL, NULL, -2, -10]"},
      {"f / 0", "double [inf, NULL, inf, -inf, inf]"},
      {"-i", "int64 [-1, -2, NULL, -4, 5]"},
      {"-f", "double [-1.5, NULL, -3, 0.5, -2]"},
      {"(i + 1) * 2", "int64 [4, 6, NULL, 10, -8]"},
      {"NULL + 1", "int64 [NULL, NULL, NULL, NULL, NULL]"},
      {"i + 's'", "error: Cannot add non-numeric types"},
      {"s - 1", "error: Cannot subtract non-numeric types"},
      {"i % 2", "int64 [1, 0, NULL, 0, -1]"},
      {"i % -3", "int64 [1, 2, NULL, 1, -2]"},
      {"f % 2", "double [1.5, NULL, 1, -0.5, 0]"},
      {"i + 7 % 4 * 2", "int64 [7, 8, NULL, 10, 1]"},
      {"i % 0", "error: divide by zero"},
      {"(i * 0 - 9223372036854775807 - 1) % -1", "int64 [0, 0, NULL, 0, 0]"},
      {"i / 0", "error: divide by zero"},
      {"9223372036854775807 + i", "error: overflow"},
      {"-'a'", "error: Unary minus only supported for numeric types"},
      {"nope", "error: Column 'nope' not found"},
      {"\"nope\"", "error: Column 'nope' not found"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a wrong one.
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
}

// AND skips its right side only when the left is false in every row. "i IS NULL AND i IS NOT NULL"
// is, so the missing column nope goes unnoticed. "i > 100" is NULL in the third row, so the right
// side is evaluated and the missing column is reported.
TEST_F(ExpressionTable, ComparisonsAndLogic) {
  // A text literal beside a numeric column is read as a number, and one that does not parse is an
  // error, not false. A literal absent from the dictionary still gives false, or true for !=, and
  // NULL only in NULL rows. The wording for a missing column depends on the form: a comparison
  // says "Column 'nope' not found", BETWEEN and IS NULL say "Column: nope".
  const Case cases[] = {
      {"i > 1", "bool [false, true, NULL, true, false]"},
      {"1 < i", "bool [false, true, NULL, true, false]"},
      {"i >= 2.0", "bool [false, true, NULL, true, false]"},
      {"i = '4'", "bool [false, false, NULL, true, false]"},
      {"f <= 1.5", "bool [true, NULL, false, true, false]"},
      {"f > i", "bool [true, NULL, NULL, false, true]"},
      {"s = 'apple'", "bool [true, false, NULL, false, true]"},
      {"s != 'apple'", "bool [false, true, NULL, true, false]"},
      {"s = 'absent'", "bool [false, false, NULL, false, false]"},
      {"s != 'absent'", "bool [true, true, NULL, true, true]"},
      {"'banana' = s", "bool [false, true, NULL, false, false]"},
      {"s < 'b'", "bool [true, false, NULL, false, true]"},
      {"s = t", "bool [false, false, NULL, NULL, false]"},
      {"NOT (s = 'apple')", "bool [false, true, NULL, true, false]"},
      {"i > 1 AND s = 'apple'", "bool [false, false, NULL, false, false]"},
      {"i > 1 OR s = 'apple'", "bool [true, true, NULL, true, true]"},
      {"i IS NULL OR i > 3", "bool [false, false, true, true, false]"},
      {"i IS NULL AND i IS NOT NULL AND nope = 1", "bool [false, false, false, false, false]"},
      {"i > 100 AND nope = 1", "error: Column 'nope' not found"},
      {"i IS NULL", "bool [false, false, true, false, false]"},
      {"s IS NOT NULL", "bool [true, true, false, true, true]"},
      {"i BETWEEN 1 AND 2", "bool [true, true, NULL, false, false]"},
      {"i NOT BETWEEN 1 AND 2", "bool [false, false, NULL, true, true]"},
      {"f BETWEEN 1 AND 3", "bool [true, NULL, true, false, true]"},
      {"s BETWEEN 'b' AND 'c'", "bool [false, true, NULL, false, false]"},
      {"i > 2.5", "bool [false, false, NULL, true, false]"},
      {"i <= -4.5", "bool [false, false, NULL, false, true]"},
      {"i = '4x'", "error: cannot compare integer column with non-integer string \"4x\""},
      {"f < 'inf'", "error: floating-point comparison requires a finite value"},
      {"f < 'x'", "error: cannot compare floating-point column with non-numeric string \"x\""},
      {"nope BETWEEN 1 AND 2", "error: Column: nope"},
      {"nope IS NULL", "error: Column: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
}

// LIKE must cover the whole text: 'a%b' does not match 'abc'. REGEXP may match anywhere, but 'p*'
// is false for 'banana', where it could match only empty text.
TEST_F(ExpressionTable, LikeRegexpAndInLists) {
  // In 'b%n_n%' against 'banana', the first % takes "a", the _ takes the middle "a" and the last %
  // the final one. A NULL in an IN list turns a non-match into NULL, so i IN (1, NULL) is true for
  // 1 and NULL elsewhere. An empty list is false even for a NULL value.
  const Case cases[] = {
      {"s LIKE 'apple'", "bool [true, false, NULL, false, true]"},
      {"s LIKE 'a%'", "bool [true, false, NULL, false, true]"},
      {"s LIKE '%y'", "bool [false, false, NULL, true, false]"},
      {"s LIKE '%an%'", "bool [false, true, NULL, false, false]"},
      {"s LIKE '%'", "bool [true, true, NULL, true, true]"},
      {"s LIKE '_pple'", "bool [true, false, NULL, false, true]"},
      {"s LIKE 'b%n_n%'", "bool [false, true, NULL, false, false]"},
      {"s NOT LIKE 'a%'", "bool [false, true, NULL, true, false]"},
      {"t LIKE ''", "bool [false, false, true, NULL, false]"},
      {"t LIKE 'a\\%b'", "bool [true, false, false, NULL, false]"},
      {"t LIKE 'a%b'", "bool [true, false, false, NULL, false]"},
      {"s REGEXP '^b.n'", "bool [false, true, NULL, false, false]"},
      {"s REGEXP 'p*'", "bool [true, false, NULL, false, true]"},
      {"s NOT REGEXP 'err'", "bool [true, true, NULL, false, true]"},
      {"s IN ('apple', 'cherry')", "bool [true, false, NULL, true, true]"},
      {"s NOT IN ('apple', 'cherry')", "bool [false, true, NULL, false, false]"},
      {"s IN ()", "bool [false, false, false, false, false]"},
      {"i IN (1, 4)", "bool [true, false, NULL, true, false]"},
      {"i NOT IN (1, 4)", "bool [false, true, NULL, false, true]"},
      {"i IN (1, NULL)", "bool [true, NULL, NULL, NULL, NULL]"},
      {"f IN (1.5, 3.0)", "bool [true, NULL, true, false, false]"},
      {"i LIKE 'a'", "error: LIKE requires string column"},
      {"i REGEXP 'a'", "error: REGEXP requires string column"},
      {"nope LIKE 'a'", "error: Column: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
  // Only the start of the message is checked, which leaves the wording of the pattern error free
  // to change.
  EXPECT_TRUE(eval("s REGEXP '('").starts_with("error: ")) << eval("s REGEXP '('");
  // The second row holds 2 and must be false: 2.5 may not be cut to 2 to fit the integer column.
  EXPECT_EQ(eval("i IN (1, 2.5)"), "bool [true, false, NULL, false, false]");
  EXPECT_TRUE(eval("s IN (1, 'x')").starts_with("error: Type mismatch")) << eval("s IN (1, 'x')");
}

// A NULL condition counts as not true and falls through to ELSE, or to NULL without one. Branches
// of mixed type share one result type: 1 beside 2.5 becomes double.
TEST_F(ExpressionTable, CaseArrayIndexAndCast) {
  // Casting a double to an integer cuts toward zero, so -2.7 gives -2 and -0.5 gives 0. CAST to
  // INT checks the 32-bit range but still yields an int64 column: -2147483648 passes and
  // 2147483648 fails. FLOAT rounds to single precision: 16777217 has no exact float and becomes
  // 16777216, so the first row ends as 0, while 16777218 is exact and leaves 2.
  const Case cases[] = {
      {"CASE WHEN i > 1 THEN 'big' ELSE 'small' END", "string ['small', 'big', 'small', 'big', 'small']"},
      {"CASE WHEN i > 1 THEN 1 ELSE 2.5 END", "double [2.5, 1, 2.5, 1, 2.5]"},
      {"CASE WHEN i > 1 THEN 1 END", "int64 [NULL, 1, NULL, 1, NULL]"},
      // The first true WHEN wins, its number rendered beside the text branch.
      {"CASE WHEN i > 0 THEN 1 WHEN i > 1 THEN 'x' END", "string ['1', '1', NULL, '1', NULL]"},
      {"CASE WHEN i > 1 THEN NULL ELSE s END", "string ['apple', NULL, NULL, NULL, 'apple']"},
      {"CASE WHEN s = 'apple' THEN s ELSE 'other' END", "string ['apple', 'other', 'other', 'other', 'apple']"},
      {"CASE WHEN i > 1 THEN TRUE ELSE FALSE END", "bool [false, true, false, true, false]"},
      {"CAST(i AS VARCHAR)", "string ['1', '2', NULL, '4', '-5']"},
      {"CAST(f AS BIGINT)", "int64 [1, NULL, 3, 0, 2]"},
      {"CAST(f AS TEXT)", "string ['1.5', NULL, '3', '-0.5', '2']"},
      {"CAST(i AS DOUBLE)", "double [1, 2, NULL, 4, -5]"},
      {"CAST(i AS BOOLEAN)", "bool [true, true, NULL, true, true]"},
      {"CAST('42' AS INT)", "int64 [42, 42, 42, 42, 42]"},
      {"CAST('+42' AS BIGINT)", "int64 [42, 42, 42, 42, 42]"},
      {"CAST(' 42' AS INT)", "error: Invalid cast to INT32 for value ' 42'"},
      {"CAST('9223372036854775808' AS BIGINT)", "error: Invalid cast to INT64 for value '9223372036854775808'"},
      {"CAST('1e3' AS DOUBLE)", "double [1000, 1000, 1000, 1000, 1000]"},
      {"CAST('-inf' AS DOUBLE)", "double [-inf, -inf, -inf, -inf, -inf]"},
      {"CAST('1,5' AS DOUBLE)", "error: Invalid cast to FLOAT64 for value '1,5'"},
      {"CAST(s AS BIGINT)", "error: Invalid cast to INT64 for value 'apple'"},
      {"CAST(s AS BOOLEAN)", "error: Invalid cast to BOOL for value 'apple'"},
      {"CAST('no' AS BOOLEAN)", "bool [false, false, false, false, false]"},
      {"CAST('YES' AS BOOLEAN)", "bool [true, true, true, true, true]"},
      {"CAST(f AS BOOLEAN)", "error: Cannot cast to BOOL"},
      {"CAST(i > 1 AS VARCHAR)", "error: Cannot cast to STRING"},
      {"CAST(s AS DATE)", "error: CAST to Date not supported"},
      {"CAST(f AS REAL)", "double [1.5, NULL, 3, -0.5, 2]"},
      {"CAST(i + 16777216 AS FLOAT) - 16777216", "double [0, 2, NULL, 4, -5]"},
      {"CAST(s AS REAL)", "error: Invalid cast to FLOAT32 for value 'apple'"},
      {"CAST(i > 1 AS REAL)", "error: Cannot cast to FLOAT32"},
      {"CAST(nope AS DATE)", "error: Column 'nope' not found"},
      {"CAST(-2.7 AS INT)", "int64 [-2, -2, -2, -2, -2]"},
      {"CAST(1e30 AS INT)", "error: Invalid cast to INT32 for value '1000000000000000000000000000000'"},
      {"CAST(2147483648 AS INT)", "error: Invalid cast to INT32 for value '2147483648'"},
      {"CAST(-2147483648 AS INT)", "int64 [-2147483648, -2147483648, -2147483648, -2147483648, -2147483648]"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.sql), c.want) << c.sql;
}

}  // namespace
}  // namespace zarn::query

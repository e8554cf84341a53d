/*
 * Checks the evaluation of an expression once per combination of dictionary values instead of once
 * per row. The first two tests pin when dictionary_combination_batch applies, and the last
 * compares answers over plain and dictionary-encoded columns that contain NULLs.
 */
#include <gtest/gtest.h>

#include "expression_test_util.h"
#include "query/executor/expressions/dictionary_combination.h"

namespace zarn::query {
namespace {

using testing::parse_expr;

// Two dictionary columns with `a` and `b` distinct values over a few rows.
std::shared_ptr<arrow::RecordBatch> two_columns(int a, int b) {
  std::vector<std::optional<std::string>> x, y;
  // Taking the larger count as the number of rows makes every distinct value of both columns
  // occur.
  for (int i = 0; i < std::max(a, b); ++i) x.push_back("x" + std::to_string(i % a)), y.push_back("y" + std::to_string(i % b));
  return testing::plain_and_dictionary({{"x", testing::texts(x)}, {"y", testing::texts(y)}}).second;
}

// 64 * 64 = 4096 combinations are accepted and 64 * 65 = 4160 are not. The small batch has 3 rows
// but gives 3 * 2 = 6 combinations, because the dictionaries are crossed whether or not a pair
// occurs in a row.
TEST(DictionaryCombinations, AppliesUpToTheCombinationLimit) {
  auto concat = parse_expr("CONCAT(x, y)");
  EXPECT_TRUE(dictionary_combination_batch(*two_columns(64, 64), concat).ok());
  EXPECT_FALSE(dictionary_combination_batch(*two_columns(64, 65), concat).applicable());
  auto combos = dictionary_combination_batch(*two_columns(3, 2), concat);
  ASSERT_TRUE(combos.ok());
  EXPECT_EQ(combos.value().batch->num_rows(), 6);
}

// Aggregates depend on many rows and RAND() differs per call, so neither can be computed once per
// combination. A plain text column has no dictionary to work from.
TEST(DictionaryCombinations, OnlyPerRowDeterministicExpressions) {
  auto batch = two_columns(3, 3);
  for (const char* e : {"GROUP_CONCAT(x)", "LISTAGG(x, '-')", "CONCAT(x, RAND())", "COUNT(x) > 1"})
    EXPECT_FALSE(dictionary_combination_batch(*batch, parse_expr(e)).applicable()) << e;
  EXPECT_TRUE(dictionary_combination_batch(*batch, parse_expr("UPPER(x)")).ok());
  auto with_plain = testing::plain_and_dictionary({{"p", testing::texts({"a", "b"})}}).first;
  EXPECT_FALSE(dictionary_combination_batch(*with_plain, parse_expr("UPPER(p)")).applicable());
}

TEST(DictionaryCombinations, NullRowsEvaluateAsNullTexts) {
  auto [plain, dict] = testing::plain_and_dictionary(
      {{"c", testing::texts({"a", std::nullopt, "b", std::nullopt, "a"})}});
  for (const char* e : {"COALESCE(c, 'none')", "UPPER(c)", "CASE WHEN c IS NULL THEN 'n' ELSE c END",
                        "CONCAT(c, '!')", "UPPER(c) < 'B'", "NOT (UPPER(c) < 'B')"}) {
    auto expr = parse_expr(e);
    EXPECT_EQ(testing::eval_text(*plain, expr), testing::eval_text(*dict, expr)) << e;
  }
  // Pins the actual answer, since the loop above would also pass if both encodings failed with the
  // same error.
  EXPECT_EQ(testing::eval_text(*dict, parse_expr("COALESCE(c, 'none')")),
            "string ['a', 'none', 'b', 'none', 'a']");
}

}  // namespace
}  // namespace zarn::query

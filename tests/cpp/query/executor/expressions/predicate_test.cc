#include <gtest/gtest.h>

#include "expression_test_util.h"
#include "query/executor/expressions/predicate.h"

namespace zarn::query {
namespace {

using testing::parse_expr;
using testing::render;

std::shared_ptr<arrow::RecordBatch> numbers(int64_t from, int64_t to) {
  std::vector<std::optional<int64_t>> x;
  std::vector<std::optional<double>> f;
  for (int64_t v = from; v <= to; ++v) x.push_back(v), f.push_back(double(v));
  return testing::plain_and_dictionary({{"x", testing::int64s(x)}, {"f", testing::float64s(f)}}).first;
}

TEST(PredicatePrecheck, VerdictsFromTheBatchsOwnMinMax) {
  auto batch = numbers(1, 50);
  struct Case { const char* where; PruneVerdict want; };
  const Case cases[] = {
      {"x > 100", PruneVerdict::CannotMatch},
      {"100 < x", PruneVerdict::CannotMatch},
      {"x > 49", PruneVerdict::MayMatch},
      {"x = 0", PruneVerdict::CannotMatch},
      {"x != 0", PruneVerdict::MayMatch},
      {"x BETWEEN 60 AND 70", PruneVerdict::CannotMatch},
      {"x NOT BETWEEN 60 AND 70", PruneVerdict::Unknown},
      {"x BETWEEN 40 AND 70", PruneVerdict::MayMatch},
      {"f >= 50.5", PruneVerdict::CannotMatch},
      {"x > 100 AND nope = 1", PruneVerdict::CannotMatch},
      {"x > 100 OR x < 0", PruneVerdict::Unknown},
      {"(x < 1)", PruneVerdict::CannotMatch},
  };
  for (const auto& c : cases) EXPECT_EQ(predicate_may_match(*batch, parse_expr(c.where)), c.want) << c.where;

  auto nans = testing::plain_and_dictionary({{"f", testing::float64s({NAN, NAN})}}).first;
  EXPECT_EQ(predicate_may_match(*nans, parse_expr("f = 1.5")), PruneVerdict::CannotMatch);
  EXPECT_EQ(predicate_may_match(*nans, parse_expr("f = 1")), PruneVerdict::MayMatch);
}

TEST(FilterBatch, KeepsOnlyTrueRows) {
  auto batch = numbers(1, 50);
  auto skipped = filter_batch(batch, parse_expr("x > 100"));
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ((*skipped)->num_rows(), 0);
  EXPECT_TRUE((*skipped)->schema()->Equals(*batch->schema()));

  auto all = filter_batch(batch, parse_expr("x >= 1"));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->get(), batch.get()) << "an all-true mask returns the batch itself";

  auto some = filter_batch(batch, parse_expr("x BETWEEN 10 AND 12 OR x = 40"));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(render((*some)->column(0)), "int64 [10, 11, 12, 40]");

  auto empty = filter_batch(batch->Slice(0, 0), parse_expr("x = 1"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->num_rows(), 0);

  EXPECT_EQ(filter_batch(batch, parse_expr("nope = 1")).error().message, "Column 'nope' not found");
}

TEST(FilterBatch, NullRowsAreDroppedAlikeForEveryEncoding) {
  auto [plain, dict] = testing::plain_and_dictionary(
      {{"id", testing::int64s({1, 2, 3, 4})}, {"c", testing::texts({"x", std::nullopt, "y", "x"})}});
  for (const char* where : {"NOT (c = 'x')", "c != 'x'", "NOT (c = 'absent')", "c = 'x' OR c IS NULL",
                            "NOT (c IN ('x'))", "NOT (c LIKE 'x%')"}) {
    auto a = filter_batch(plain, parse_expr(where));
    auto b = filter_batch(dict, parse_expr(where));
    ASSERT_TRUE(a.ok() && b.ok()) << where;
    EXPECT_EQ(render((*a)->column(0)), render((*b)->column(0))) << where;
  }
  auto kept = filter_batch(dict, parse_expr("NOT (c = 'x')"));
  EXPECT_EQ(render((*kept)->column(0)), "int64 [3]");
}

TEST(Predicate, BooleanValuesAreTheirOwnPredicate) {
  arrow::BooleanBuilder b;
  (void)b.AppendValues(std::vector<bool>{true, false, true});
  (void)b.AppendNull();
  auto batch = testing::plain_and_dictionary(
                   {{"flag", b.Finish().ValueOrDie()}, {"x", testing::int64s({1, 2, 3, 4})}})
                   .first;
  struct Case { const char* where; const char* want; };
  const Case cases[] = {
      {"flag", "bool [true, false, true, NULL]"},
      {"NOT flag", "bool [false, true, false, NULL]"},
      {"flag AND x > 1", "bool [false, false, true, NULL]"},
      {"TRUE", "bool [true, true, true, true]"},
      {"CAST(x AS BOOLEAN)", "bool [true, true, true, true]"},
      // Compared with TRUE or FALSE: the column or its negation.
      {"flag = TRUE", "bool [true, false, true, NULL]"},
      {"flag = FALSE", "bool [false, true, false, NULL]"},
      {"flag <> TRUE", "bool [false, true, false, NULL]"},
      {"FALSE <> flag", "bool [true, false, true, NULL]"},
      {"flag >= TRUE", "bool [true, false, true, NULL]"},
  };
  for (const auto& c : cases) {
    auto r = evaluate_predicate(*batch, parse_expr(c.where));
    ASSERT_TRUE(r.ok()) << c.where << ": " << r.error().message;
    EXPECT_EQ(render(*r), c.want) << c.where;
  }
  EXPECT_EQ(evaluate_predicate(*batch, parse_expr("nope")).error().message, "Column 'nope' not found");
}

TEST(Predicate, ErrorsOfNodesThatAreNotPredicates) {
  auto batch = numbers(1, 3);
  struct Case { const char* where; const char* want; };
  const Case cases[] = {
      {"x", "Unsupported expression type in predicate: "},
      {"-x", "Unsupported unary operator in predicate"},
      {"x IN (SELECT 1)", "Subqueries require storage path - use evaluate_predicate_with_storage"},
  };
  for (const auto& c : cases) {
    auto r = evaluate_predicate(*batch, parse_expr(c.where));
    ASSERT_FALSE(r.ok()) << c.where;
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.where << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace zarn::query

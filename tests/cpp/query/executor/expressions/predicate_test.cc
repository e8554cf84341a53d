/*
 * Checks how a WHERE expression acts on a record batch at three levels: a verdict drawn from a
 * column's extremes, a boolean mask with one entry per row, and the batch left after filtering.
 * CannotMatch promises that no row is true, while MayMatch and Unknown promise nothing, so the
 * verdict tests press on the edges of the value range. Masks follow three-valued logic: a NULL
 * stays NULL in the mask, and the filter then drops that row along with the false ones.
 */
#include <gtest/gtest.h>

#include "expression_test_util.h"
#include "query/executor/expressions/predicate.h"

namespace zarn::query {
namespace {

using testing::parse_expr;
using testing::render;

// Both ends are included, so numbers(1, 50) has 50 rows. Columns x and f hold the same values as
// integers and as doubles, which lets one batch serve both kinds of comparison.
std::shared_ptr<arrow::RecordBatch> numbers(int64_t from, int64_t to) {
  std::vector<std::optional<int64_t>> x;
  std::vector<std::optional<double>> f;
  for (int64_t v = from; v <= to; ++v) x.push_back(v), f.push_back(double(v));
  return testing::plain_and_dictionary({{"x", testing::int64s(x)}, {"f", testing::float64s(f)}}).first;
}

TEST(PredicatePrecheck, VerdictsFromTheBatchsOwnMinMax) {
  auto batch = numbers(1, 50);
  struct Case { const char* where; PruneVerdict want; };
  // With x in 1..50, "x > 49" may match because 50 passes, and 40..70 overlaps the range while
  // 60..70 does not. One impossible side settles an AND, even when the other side names a missing
  // column. OR and NOT BETWEEN give Unknown, although "x > 100 OR x < 0" is true for no row here.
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

  // With NaNs alone there is no number to take an extreme from. The verdict for the integer
  // literal 1 is weaker than for 1.5 but still sound, since MayMatch does not promise a match.
  auto nans = testing::plain_and_dictionary({{"f", testing::float64s({NAN, NAN})}}).first;
  EXPECT_EQ(predicate_may_match(*nans, parse_expr("f = 1.5")), PruneVerdict::CannotMatch);
  EXPECT_EQ(predicate_may_match(*nans, parse_expr("f = 1")), PruneVerdict::MayMatch);
}

// The extremes come from valid numbers wherever they lie (first, last, past
// a multiple of four, beside NaNs), never from a NULL's slot, whatever
// value the slot holds.
TEST(PredicatePrecheck, ExtremesSkipNullSlotsAndNaNs) {
  const double nan = NAN, inf = INFINITY;
  // The single column is named v because each case's expression refers to v.
  auto batch_of = [](std::shared_ptr<arrow::Array> a) {
    return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", a->type())}), a->length(), {a});
  };
  // Slot 2 of each holds 1000 but is NULL.
  auto with_null_slot = [](auto values) {
    using T = typename decltype(values)::value_type;
    auto data = arrow::Buffer::Wrap(values);
    // One validity bit per value, rounded up to whole bytes, lowest bit first. Clearing bit 2
    // turns 0xFF into 0xFB, which marks the third value NULL and leaves its 1000 in the value
    // buffer.
    std::vector<uint8_t> valid((values.size() + 7) / 8, 0xFF);
    valid[0] &= static_cast<uint8_t>(~(1u << 2));
    auto bitmap = arrow::Buffer::FromVector(valid);
    // Buffer::Wrap does not own the memory it points at. The vector therefore moves to shared
    // ownership and is returned beside the array; dropping the second half of the pair while the
    // array is in use would leave the array dangling.
    auto held = std::make_shared<std::vector<T>>(std::move(values));
    auto array = arrow::MakeArray(arrow::ArrayData::Make(
        std::is_same_v<T, double> ? arrow::float64() : arrow::int64(), static_cast<int64_t>(held->size()),
        {bitmap, arrow::Buffer::Wrap(*held)}, 1));
    return std::make_pair(array, held);
  };
  // The valid integers are 5 to 9. If the slot's 1000 were counted, "v > 500" would turn from
  // CannotMatch into MayMatch. The doubles also have a NaN at each end, so neither the first nor
  // the last value can seed the extremes.
  auto ints = with_null_slot(std::vector<int64_t>{5, 6, 1000, 7, 8, 9});
  auto floats = with_null_slot(std::vector<double>{nan, 6, 1000, 7, 8, 9.5, nan});
  struct Case {
    const char* what;
    std::shared_ptr<arrow::Array> values;
    const char* where;
    PruneVerdict want;
  };
  // The lengths and positions matter: seven values put the largest beyond the first group of four,
  // and eight values with the 1 at index 2 put the least inside a group. A column of NULLs alone
  // gives MayMatch, unlike the column of NaNs alone above.
  const Case cases[] = {
      {"largest last, past four", testing::float64s({nan, 1, 2, 3, 4, 5, 6}), "v > 5.5", PruneVerdict::MayMatch},
      {"nothing above the last", testing::float64s({nan, 1, 2, 3, 4, 5, 6}), "v > 6.5", PruneVerdict::CannotMatch},
      {"largest first, NaNs after", testing::float64s({7, nan, nan, nan, nan}), "v > 6.5", PruneVerdict::MayMatch},
      {"least in the third lane", testing::float64s({3, 3, 1, 3, 3, 3, 3, 3}), "v < 1.5", PruneVerdict::MayMatch},
      {"none below the least", testing::float64s({3, 3, 1, 3, 3, 3, 3, 3}), "v < 0.5", PruneVerdict::CannotMatch},
      {"infinities are numbers", testing::float64s({-inf, 0, inf}), "v > 1e308", PruneVerdict::MayMatch},
      {"every value NULL", testing::float64s({std::nullopt, std::nullopt}), "v = 1.5", PruneVerdict::MayMatch},
      {"NULLs beside numbers", testing::float64s({std::nullopt, 2, std::nullopt, 3}), "v < 1.5",
       PruneVerdict::CannotMatch},
      {"integer NULL slot holding 1000", ints.first, "v > 500", PruneVerdict::CannotMatch},
      {"integer largest valid", ints.first, "v > 8", PruneVerdict::MayMatch},
      {"integer least valid", ints.first, "v < 5", PruneVerdict::CannotMatch},
      {"float NULL slot holding 1000", floats.first, "v > 500.0", PruneVerdict::CannotMatch},
      {"float largest valid", floats.first, "v > 9.25", PruneVerdict::MayMatch},
  };
  for (const auto& c : cases)
    EXPECT_EQ(predicate_may_match(*batch_of(c.values), parse_expr(c.where)), c.want) << c.what << ": " << c.where;
}

TEST(FilterBatch, KeepsOnlyTrueRows) {
  auto batch = numbers(1, 50);
  auto skipped = filter_batch(batch, parse_expr("x > 100"));
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ((*skipped)->num_rows(), 0);
  // An empty result still carries the full schema, so later steps can rely on the columns being
  // there.
  EXPECT_TRUE((*skipped)->schema()->Equals(*batch->schema()));

  auto all = filter_batch(batch, parse_expr("x >= 1"));
  ASSERT_TRUE(all.ok());
  // Compares pointers, not contents: when no row is dropped the batch must not be copied.
  EXPECT_EQ(all->get(), batch.get()) << "an all-true mask returns the batch itself";

  auto some = filter_batch(batch, parse_expr("x BETWEEN 10 AND 12 OR x = 40"));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(render((*some)->column(0)), "int64 [10, 11, 12, 40]");

  auto empty = filter_batch(batch->Slice(0, 0), parse_expr("x = 1"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->num_rows(), 0);

  // Unlike the precheck, which could pass over the missing column beside an impossible condition,
  // filtering reports it as an error.
  EXPECT_EQ(filter_batch(batch, parse_expr("nope = 1")).error().message, "Column 'nope' not found");
}

TEST(FilterBatch, NullRowsAreDroppedAlikeForEveryEncoding) {
  auto [plain, dict] = testing::plain_and_dictionary(
      {{"id", testing::int64s({1, 2, 3, 4})}, {"c", testing::texts({"x", std::nullopt, "y", "x"})}});
  // Row 2 has a NULL in c, and NOT of NULL is still NULL, so negation must not bring the row back.
  // The text 'absent' occurs in no row, so a dictionary has no entry for it, yet NOT (c =
  // 'absent') must still drop the NULL row.
  for (const char* where : {"NOT (c = 'x')", "c != 'x'", "NOT (c = 'absent')", "c = 'x' OR c IS NULL",
                            "NOT (c IN ('x'))", "NOT (c LIKE 'x%')"}) {
    auto a = filter_batch(plain, parse_expr(where));
    auto b = filter_batch(dict, parse_expr(where));
    ASSERT_TRUE(a.ok() && b.ok()) << where;
    EXPECT_EQ(render((*a)->column(0)), render((*b)->column(0))) << where;
  }
  // The loop only compares encodings; this fixes the answer itself. Rows 1 and 4 hold 'x' and row
  // 2 is NULL, which leaves id 3.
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
  // In "flag AND x > 1" the last row is NULL AND true, hence NULL, while the first is true AND
  // false, hence false. "flag >= TRUE" equals flag because true is the greater of the two
  // booleans.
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
    // Only the start is compared, since the first message goes on with details after its colon.
    EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.where << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace zarn::query

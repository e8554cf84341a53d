/*
 * Checks the two helpers that build a join's output columns, concat_columns and take_rows, by
 * setting their results against Arrow's own Concatenate and Take over the same input. Arrow's
 * answer is the expected value throughout, so neither test spells out rows by hand. The first test
 * works on small fixed arrays cut into record batches. The second draws large columns and row
 * positions from a generator with a fixed seed, so each run of it sees the same data.
 */
#include "query/executor/joins/join_output.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api.h>

#include <random>
#include <type_traits>

#include "common/arrow_support.h"

namespace zarn::query::joins {
namespace {

using Array = std::shared_ptr<arrow::Array>;

// Builds a column in which nullopt becomes a NULL cell.
Array int64s(std::vector<std::optional<int64_t>> v) {
  arrow::Int64Builder b;
  for (auto x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
  return *b.Finish();
}

// Each column equals Arrow's concatenation of its pieces: fixed-width
// columns without NULLs (sliced pieces too, and an empty one), a column
// with a NULL in one piece, text and booleans.
TEST(ConcatColumns, EqualsArrowsConcatenation) {
  arrow::DoubleBuilder d;
  ASSERT_TRUE(d.AppendValues({1.5, -2.0, 3.25, 4.0, 5.5}).ok());
  const Array doubles = *d.Finish();
  arrow::StringBuilder s;
  ASSERT_TRUE(s.AppendValues({"a", "bb", "", "dddd", "e"}).ok());
  const Array texts = *s.Finish();
  arrow::BooleanBuilder t;
  ASSERT_TRUE(t.AppendValues(std::vector<bool>{true, false, true, true, false}).ok());
  const Array bools = *t.Finish();
  const Array ints = int64s({10, 11, 12, 13, 14}), holed = int64s({1, std::nullopt, 3, 4, 5});
  // Cuts the same window out of all five columns, with the caller's choice of array standing as
  // column "h". The window has to stay within the five values: Arrow shortens a slice that runs
  // past the end, and the columns would then be shorter than the batch's row count.
  auto batch = [&](int64_t from, int64_t rows, const Array& third) {
    return arrow::RecordBatch::Make(
        arrow::schema({arrow::field("i", arrow::int64()), arrow::field("d", arrow::float64()),
                       arrow::field("h", arrow::int64()), arrow::field("s", arrow::utf8()),
                       arrow::field("b", arrow::boolean())}),
        rows,
        {ints->Slice(from, rows), doubles->Slice(from, rows), third->Slice(from, rows), texts->Slice(from, rows),
         bools->Slice(from, rows)});
  };
  // The first case joins 2 + 0 + 2 + 3 = 7 rows, its windows overlapping and starting at different
  // offsets; the last is a single piece of one row, so nothing needs joining.
  const std::vector<BatchPtr> cases[] = {
      {batch(0, 2, ints), batch(2, 0, ints), batch(3, 2, holed), batch(1, 3, ints)},
      {batch(1, 4, ints), batch(0, 5, ints)},
      {batch(4, 1, holed)},
  };
  for (const auto& parts : cases) {
    auto got = concat_columns(parts);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 5u);
    for (int c = 0; c < 5; ++c) {
      arrow::ArrayVector pieces;
      for (const auto& p : parts) pieces.push_back(p->column(c));
      const Array want = *arrow::Concatenate(pieces);
      EXPECT_TRUE((*got)[static_cast<size_t>(c)]->Equals(*want))
          << "column " << c << ": " << (*got)[static_cast<size_t>(c)]->ToString() << " vs " << want->ToString();
    }
  }
}

// Gathers of few and many rows of text, binary and fixed-width columns
// equal Arrow's take: NULLs in the column, a sliced column, 64-bit offsets,
// binary bytes, 32- and 64-bit numbers, dates and booleans, positions
// repeated and out of order, and positions asking for NULL rows.
TEST(TakeRows, ManyTextRowsEqualArrowsTake) {
  ASSERT_TRUE(ensure_arrow_compute().ok());
  // One generator feeds the columns and then the positions, in the order written. Adding or moving
  // a case therefore changes the data of the cases after it.
  std::mt19937 rnd(11);
  // Makes texts of 0 to 23 characters from the codes 32 to 126, so empty strings occur too. With
  // nulls set, about one row in seven is NULL; without it the short-circuit skips that draw
  // altogether.
  auto texts = [&](auto builder, int64_t n, bool nulls) {
    for (int64_t i = 0; i < n; ++i) {
      if (nulls && rnd() % 7 == 0) {
        EXPECT_TRUE(builder.AppendNull().ok());
        continue;
      }
      std::string t(rnd() % 24, 'a');
      for (char& c : t) c = static_cast<char>(32 + rnd() % 95);
      EXPECT_TRUE(builder.Append(t).ok());
    }
    return *builder.Finish();
  };
  auto numbers = [&](auto builder, int64_t n, bool nulls) {
    for (int64_t i = 0; i < n; ++i) {
      // The value is drawn before the NULL test, so a NULL row uses up a draw as well. Booleans
      // take the draw's lowest bit.
      const auto v = static_cast<int32_t>(rnd());
      if (nulls && rnd() % 7 == 0) EXPECT_TRUE(builder.AppendNull().ok());
      else if constexpr (std::is_same_v<decltype(builder), arrow::BooleanBuilder>) EXPECT_TRUE(builder.Append((v & 1) != 0).ok());
      else EXPECT_TRUE(builder.Append(static_cast<typename decltype(builder)::value_type>(v) * 3).ok());
    }
    return *builder.Finish();
  };
  const int64_t n = 100'000;
  struct Case {
    const char* name;
    Array column;
    bool null_positions;
  };
  // The sliced columns are built longer than n and cut back to exactly n rows (100,500 from row
  // 333, 100,077 from row 77), so a position below n is valid in each column.
  const Case cases[] = {
      {"utf8", texts(arrow::StringBuilder(), n, false), false},
      {"utf8 with NULLs", texts(arrow::StringBuilder(), n, true), false},
      {"sliced", texts(arrow::StringBuilder(), n + 500, true)->Slice(333, n), false},
      {"large utf8", texts(arrow::LargeStringBuilder(), n, true), false},
      {"binary", texts(arrow::BinaryBuilder(), n, true), false},
      {"NULL positions", texts(arrow::StringBuilder(), n, true), true},
      {"int64", numbers(arrow::Int64Builder(), n, false), false},
      {"sliced int64", numbers(arrow::Int64Builder(), n + 77, false)->Slice(77, n), false},
      {"int64 with NULLs", numbers(arrow::Int64Builder(), n, true), false},
      {"int64 at NULL positions", numbers(arrow::Int64Builder(), n, false), true},
      {"double", numbers(arrow::DoubleBuilder(), n, false), false},
      {"int32", numbers(arrow::Int32Builder(), n, false), false},
      {"date", numbers(arrow::Date32Builder(), n, false), false},
      {"boolean", numbers(arrow::BooleanBuilder(), n, false), false},
  };
  for (const Case& c : cases) {
    // Covers an empty gather, a small one, and one of 200,003 rows, which is more than the
    // column's 100,000 and so has to repeat positions.
    for (int64_t rows : {int64_t{0}, int64_t{300}, int64_t{70'000}, int64_t{200'003}}) {
      std::vector<uint32_t> positions(static_cast<size_t>(rows));
      for (auto& p : positions) p = c.null_positions && rnd() % 50 == 0 ? kNoRow : static_cast<uint32_t>(rnd() % n);
      auto got = take_rows(c.column, positions);
      ASSERT_TRUE(got.ok()) << c.name;
      arrow::UInt32Builder idx;
      // Arrow's Take has no notion of kNoRow; a NULL index is its way to ask for a NULL row, so
      // the marker is translated here.
      for (uint32_t p : positions) ASSERT_TRUE((p == kNoRow ? idx.AppendNull() : idx.Append(p)).ok());
      auto want = arrow::compute::Take(*c.column, **idx.Finish());
      ASSERT_TRUE(want.ok()) << c.name;
      ASSERT_EQ((*got)->length(), rows) << c.name;
      EXPECT_EQ((*got)->null_count(), (*want)->null_count()) << c.name;
      EXPECT_TRUE((*got)->Equals(**want)) << c.name << " " << rows;
      // Equality alone does not show that the array is well formed; full validation also walks the
      // offsets and the text bytes.
      EXPECT_TRUE((*got)->ValidateFull().ok()) << c.name;
    }
  }
}

}  // namespace
}  // namespace zarn::query::joins

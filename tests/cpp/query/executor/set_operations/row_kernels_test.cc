// Row comparison and row identity by value for every kind of column.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>
#include <limits>
#include <random>

#include "query/executor/set_operations/row_compare.h"
#include "query/executor/set_operations/row_sets.h"
#include "query/executor/set_operations/seen_rows.h"
#include "query/executor/array_builder.h"

namespace zarn::query {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

using testing::build;

// An empty optional becomes a NULL cell, which is not the same as an empty text.
ArrayPtr texts(const std::vector<std::optional<std::string>>& v) {
  return build<arrow::StringBuilder>(arrow::utf8(), v);
}

// The row count is that of the first column, so at least one column is needed and all must be
// equally long.
BatchPtr batch_of(const std::vector<std::pair<std::string, ArrayPtr>>& columns) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [n, a] : columns) {
    fields.push_back(arrow::field(n, a->type()));
    arrays.push_back(a);
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), arrays[0]->length(), arrays);
}

TEST(CompareArrayRows, OrdersEveryKindByValueWithNullsLast) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    ArrayPtr array;
    int64_t i, j;
    Ordering want;
  };
  // The keys {1, 0} into {"b", "a"} make row 0 read "a" and row 1 "b". By text that is Less; by
  // key number it would be Greater.
  auto dict = std::make_shared<arrow::DictionaryArray>(
      arrow::dictionary(arrow::int32(), arrow::utf8()),
      build<arrow::Int32Builder, int32_t>(arrow::int32(), {1, 0}), texts({"b", "a"}));
  // Several cases are ones where a shortcut gives the wrong answer: 2^63 read as signed would be
  // negative and sort before 1, and the plain float operators find NaN neither equal to itself nor
  // greater than infinity. In "text bytes" the second byte decides, 0 against 1, though the first
  // text is longer.
  const Case cases[] = {
      {"int32", build<arrow::Int32Builder, int32_t>(arrow::int32(), {5, -7}), 0, 1, Ordering::Greater},
      {"uint64 above int64", build<arrow::UInt64Builder, uint64_t>(arrow::uint64(), {1ull << 63, 1}), 0, 1,
       Ordering::Greater},
      {"null after value", build<arrow::Int64Builder, int64_t>(arrow::int64(), {std::nullopt, 0}), 0, 1,
       Ordering::Greater},
      {"two nulls", build<arrow::Int64Builder, int64_t>(arrow::int64(), {std::nullopt, std::nullopt}), 0, 1,
       Ordering::Equal},
      {"NaN after infinity", build<arrow::DoubleBuilder, double>(arrow::float64(), {nan, inf}), 0, 1,
       Ordering::Greater},
      {"NaN before null", build<arrow::DoubleBuilder, double>(arrow::float64(), {nan, std::nullopt}), 0, 1,
       Ordering::Less},
      {"NaN equals NaN", build<arrow::DoubleBuilder, double>(arrow::float64(), {nan, -nan}), 0, 1, Ordering::Equal},
      {"-0.0 equals 0.0", build<arrow::DoubleBuilder, double>(arrow::float64(), {-0.0, 0.0}), 0, 1, Ordering::Equal},
      {"float32", build<arrow::FloatBuilder, float>(arrow::float32(), {1.5f, 2.5f}), 0, 1, Ordering::Less},
      {"date32", build<arrow::Date32Builder, int32_t>(arrow::date32(), {19000, 18000}), 0, 1, Ordering::Greater},
      {"timestamp", build<arrow::TimestampBuilder, int64_t>(arrow::timestamp(arrow::TimeUnit::MICRO), {1, 2}), 0, 1,
       Ordering::Less},
      {"bool", build<arrow::BooleanBuilder, bool>(arrow::boolean(), {false, true}), 0, 1, Ordering::Less},
      {"text prefix first", texts({"ab", "a"}), 0, 1, Ordering::Greater},
      {"text bytes", texts({std::string("a\0b", 3), std::string("a\1", 2)}), 0, 1, Ordering::Less},
      {"dictionary by text", dict, 0, 1, Ordering::Less},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_array_rows(*c.array, c.i, c.j), c.want) << c.what;
    // Negating the number swaps Less and Greater and leaves Equal, which holds only while Equal is
    // 0 and the other two are opposite numbers. The second check catches a comparison that treats
    // its two sides differently.
    const auto mirrored = static_cast<Ordering>(-static_cast<int>(c.want));
    EXPECT_EQ(compare_array_rows(*c.array, c.j, c.i), mirrored) << c.what << " (mirrored)";
  }
}

TEST(DistinctRows, KeepsFirstRowOfEachValueWithNullApartFromZero) {
  auto ts = build<arrow::TimestampBuilder, int64_t>(arrow::timestamp(arrow::TimeUnit::MICRO),
                                                    {5, 5, std::nullopt, 0, std::nullopt, 6});
  auto small = build<arrow::Int32Builder, int32_t>(arrow::int32(), {1, 1, 0, 0, 0, 1});
  // In order the rows are (5,1), (5,1), (NULL,0), (0,0), (NULL,0), (6,1); the output keeps input
  // order, so positions 0, 2, 3 and 5 remain.
  auto out = distinct_batch_rows(batch_of({{"t", ts}, {"i", small}}));
  ASSERT_TRUE(out.ok());
  // (5,1) twice, (NULL,0) twice, (0,0) once, (6,1) once.
  ASSERT_EQ((*out)->num_rows(), 4);
  const auto& t = static_cast<const arrow::TimestampArray&>(*(*out)->column(0));
  EXPECT_EQ(t.Value(0), 5);
  EXPECT_TRUE(t.IsNull(1));
  EXPECT_EQ(t.Value(2), 0);
  EXPECT_EQ(t.Value(3), 6);

  auto unique = batch_of({{"i", build<arrow::UInt64Builder, uint64_t>(arrow::uint64(), {1, 2, 3})}});
  auto same = distinct_batch_rows(unique);
  ASSERT_TRUE(same.ok());
  // With nothing to drop, the input batch itself comes back, not a copy, so a caller must not
  // assume that the result is its own.
  EXPECT_EQ(same->get(), unique.get());
}

TEST(DistinctOnRows, KeysOfSeveralTextsNeverCollide) {
  // Joined without lengths these key pairs would read alike.
  auto a = texts({"ab", "a", std::string("a\0", 2), "a", std::nullopt, "", "ab"});
  // Rows 0 and 1 both join to abc, rows 2 and 3 to the same four bytes with a NUL, and rows 4 and
  // 5 differ only in which side is NULL. Row 6 repeats row 0 and is the one dropped, which leaves
  // ids 0 to 5.
  auto b = texts({"c", "bc", "bc", std::string("\0bc", 3), "", std::nullopt, "c"});
  auto id = build<arrow::Int64Builder, int64_t>(arrow::int64(), {0, 1, 2, 3, 4, 5, 6});
  // A key name that the batch does not have is passed over: the call succeeds and the other two
  // names decide.
  auto out = distinct_on_rows(batch_of({{"a", a}, {"b", b}, {"id", id}}), {"a", "b", "missing"});
  ASSERT_TRUE(out.ok());
  const auto& ids = static_cast<const arrow::Int64Array&>(*(*out)->column(2));
  ASSERT_EQ(ids.length(), 6);
  for (int64_t r = 0; r < 6; ++r) EXPECT_EQ(ids.Value(r), r);
}

TEST(ConcatenateRows, WidensOneKindAndRefusesOthers) {
  auto ints = batch_of({{"x", build<arrow::Int64Builder, int64_t>(arrow::int64(), {1})}});
  auto floats = batch_of({{"y", build<arrow::DoubleBuilder, double>(arrow::float64(), {1.0})}});
  auto two = batch_of({{"x", build<arrow::Int64Builder, int64_t>(arrow::int64(), {1})},
                       {"z", build<arrow::Int64Builder, int64_t>(arrow::int64(), {1})}});
  // An Int64 and a Float64 column are not widened into each other; the call fails instead with
  // InvalidData.
  auto mixed = concatenate_rows(ints, floats);
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().kind, ErrorKind::InvalidData);
  auto wide = concatenate_rows(ints, two);
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message, "Set operation requires same number of columns");
  // Two widths of one kind meet in the wider type.
  const std::pair<ArrayPtr, ArrayPtr> widths[] = {
      {build<arrow::Int32Builder, int32_t>(arrow::int32(), {-1}), build<arrow::UInt8Builder, uint8_t>(arrow::uint8(), {7})},
      {build<arrow::FloatBuilder, float>(arrow::float32(), {1.5f}), build<arrow::DoubleBuilder, double>(arrow::float64(), {2})},
      {texts({"a"}), build<arrow::LargeStringBuilder, std::string>(arrow::large_utf8(), {"b"})},
      {build<arrow::Date32Builder, int32_t>(arrow::date32(), {19000}), build<arrow::Int64Builder, int64_t>(arrow::int64(), {5})},
  };
  for (const auto& [l, r] : widths) {
    auto joined = concatenate_rows(batch_of({{"c", l}}), batch_of({{"c", r}}));
    // The streamed text is evaluated only when the assertion fails, so error() is not asked of a
    // good result.
    ASSERT_TRUE(joined.ok()) << l->type()->ToString() << ": " << joined.error().message;
    EXPECT_EQ((*joined)->num_rows(), 2);
    EXPECT_EQ(compare_array_rows(*(*joined)->column(0), 0, 0), Ordering::Equal);
  }
  auto nulls = batch_of({{"n", std::make_shared<arrow::NullArray>(2)}});
  // A column of the null type takes the other side's type, while the name still comes from the
  // left: two NULL rows and one Int64 row give three rows of Int64 named n.
  auto typed = concatenate_rows(nulls, ints);
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ((*typed)->schema()->field(0)->name(), "n");
  EXPECT_TRUE((*typed)->column(0)->type()->Equals(arrow::int64()));
  EXPECT_EQ((*typed)->num_rows(), 3);
}

// Random columns of several kinds with NULLs, NaN, -0.0, texts with NUL
// bytes and a dictionary whose entries repeat a text.
BatchPtr random_batch(std::mt19937_64& rnd, int64_t rows) {
  auto pick = [&](int n) { return static_cast<int>(rnd() % n); };
  std::vector<std::optional<int32_t>> ints;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<std::string>> strings;
  std::vector<std::optional<int32_t>> keys;
  const double nan = std::nan("");
  // These six entries form four classes under compare_array_rows: both zeros, both NaNs, 1.5 and
  // infinity.
  const double float_values[] = {0.0, -0.0, nan, -nan, 1.5, std::numeric_limits<double>::infinity()};
  const std::string text_values[] = {"", "a", std::string("a\0", 2), std::string("\0a", 2), "ab"};
  for (int64_t r = 0; r < rows; ++r) {
    // About one cell in five is NULL and the rest are -1, 0 or 1, so few values that batches of 80
    // or 120 rows are sure to repeat them.
    ints.push_back(pick(5) == 0 ? std::nullopt : std::optional<int32_t>(pick(3) - 1));
    floats.push_back(pick(6) == 0 ? std::nullopt : std::optional<double>(float_values[pick(6)]));
    strings.push_back(pick(6) == 0 ? std::nullopt : std::optional<std::string>(text_values[pick(5)]));
    keys.push_back(pick(6) == 0 ? std::nullopt : std::optional<int32_t>(pick(3)));
  }
  // Keys 0 and 2 both read "x", so telling rows apart by dictionary key would keep one row too
  // many.
  auto dict = std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                       build<arrow::Int32Builder, int32_t>(arrow::int32(), keys),
                                                       texts({"x", "y", "x"}));
  return batch_of({{"i", build<arrow::Int32Builder, int32_t>(arrow::int32(), ints)},
                   {"f", build<arrow::DoubleBuilder, double>(arrow::float64(), floats)},
                   {"s", texts(strings)},
                   {"d", dict}});
}

// Two NULLs count as equal, because compare_array_rows gives Equal for them; SQL's = would not.
// Stops at the first differing column.
bool rows_equal(const BatchPtr& b, const std::vector<int>& columns, int64_t x, int64_t y) {
  for (int c : columns)
    if (compare_array_rows(*b->column(c), x, y) != Ordering::Equal) return false;
  return true;
}

// The rows kept are exactly the first of each class of rows that the
// comparison calls equal: hashing and comparing agree on every kind.
TEST(DistinctRows, AgreeWithPairwiseComparison) {
  std::mt19937_64 rnd(17);
  for (int round = 0; round < 20; ++round) {
    auto batch = random_batch(rnd, 80);
    for (const std::vector<int>& columns : std::vector<std::vector<int>>{{0}, {1}, {2}, {3}, {0, 1, 2, 3}, {2, 3}}) {
      std::vector<int64_t> want;
      // Each row is compared only with the rows already kept. That is enough because equality
      // carries over: a row equal to a dropped one is also equal to the one kept for it.
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        bool seen = false;
        for (int64_t w : want) seen = seen || rows_equal(batch, columns, w, r);
        if (!seen) want.push_back(r);
      }
      std::vector<std::string> names;
      for (int c : columns) names.push_back(batch->schema()->field(c)->name());
      // Row numbers ride along to tell which rows were kept.
      arrow::Int64Builder rb;
      for (int64_t r = 0; r < batch->num_rows(); ++r) ASSERT_TRUE(rb.Append(r).ok());
      std::shared_ptr<arrow::Array> rows;
      ASSERT_TRUE(rb.Finish(&rows).ok());
      // The number column is added to a new batch and left out of names, so it cannot make two
      // equal rows differ.
      auto numbered = batch->AddColumn(batch->num_columns(), arrow::field("row", arrow::int64()), rows);
      ASSERT_TRUE(numbered.ok());
      auto kept = distinct_on_rows(*numbered, names);
      ASSERT_TRUE(kept.ok());
      const auto& got = static_cast<const arrow::Int64Array&>(*(*kept)->GetColumnByName("row"));
      std::vector<int64_t> got_rows(got.raw_values(), got.raw_values() + got.length());
      EXPECT_EQ(got_rows, want) << "round " << round << ", " << columns.size() << " columns";
      // With all four columns as keys, distinct_batch_rows has to keep as many rows as the
      // reference. It gets the batch without row numbers, since with them no two rows would be
      // equal.
      if (columns.size() == 4) {
        auto distinct = distinct_batch_rows(batch);
        ASSERT_TRUE(distinct.ok());
        EXPECT_EQ((*distinct)->num_rows(), static_cast<int64_t>(want.size()));
      }
    }
  }
}

// Rows fed step by step keep exactly the first row of each class the
// comparison calls equal, across steps and within one.
TEST(SeenRows, AgreeWithPairwiseComparisonAcrossSteps) {
  std::mt19937_64 rnd(29);
  for (int round = 0; round < 10; ++round) {
    auto batch = random_batch(rnd, 120);
    const std::vector<int> all{0, 1, 2, 3};
    std::vector<int64_t> want;
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      bool seen = false;
      for (int64_t w : want) seen = seen || rows_equal(batch, all, w, r);
      if (!seen) want.push_back(r);
    }
    // A budget made with 0 must let each step through here, so 0 is not a limit of zero bytes. It
    // is declared before seen, which is given its address, and so outlives it.
    AggregationBudget budget(0);
    SeenRows seen(&budget);
    std::vector<int64_t> got;
    // Slice shortens a request that runs past the end: 120 rows give four steps of 25 and one of
    // 20. Steps after the first start at a nonzero offset, which the reader has to respect.
    for (int64_t start = 0; start < batch->num_rows(); start += 25) {
      auto step = batch->Slice(start, 25);
      auto kept = seen.add_new(*step);
      ASSERT_TRUE(kept.ok());
      // Positions come back relative to the step, so row 3 of the step that starts at 50 is row 53
      // of the batch.
      for (int64_t r : kept.value()) got.push_back(start + r);
    }
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST(SeenRows, WidthsMeetAndOtherKindsStepAside) {
  SeenRows seen(nullptr);
  auto first = seen.add_new(*batch_of({{"v", build<arrow::Int32Builder, int32_t>(arrow::int32(), {1, 2})}}));
  ASSERT_TRUE(first.ok());
  // The same numbers as Int64 and as integral floats are not new; 2.5 is.
  auto wider = seen.add_new(*batch_of({{"v", build<arrow::Int64Builder, int64_t>(arrow::int64(), {2, 3})}}));
  ASSERT_TRUE(wider.ok());
  EXPECT_EQ(wider.value(), (std::vector<int64_t>{1}));
  auto floats = seen.add_new(*batch_of({{"v", build<arrow::DoubleBuilder, double>(arrow::float64(), {1.0, 2.5})}}));
  ASSERT_TRUE(floats.ok());
  EXPECT_EQ(floats.value(), (std::vector<int64_t>{1}));
  auto list = arrow::MakeArrayOfNull(arrow::list(arrow::int64()), 1);
  ASSERT_TRUE(list.ok());
  // A list column is neither a success nor an error but not applicable, a third outcome that a
  // caller has to test for.
  EXPECT_FALSE(seen.add_new(*batch_of({{"v", *list}})).applicable());
  // The budget ends a set that grows too large (three numbers take 48 bytes).
  AggregationBudget tiny(40);
  SeenRows bounded(&tiny);
  auto many = bounded.add_new(*batch_of({{"v", build<arrow::Int64Builder, int64_t>(arrow::int64(), {1, 2, 3})}}));
  // Going past the budget counts as an error, while the list above only steps aside, so a caller
  // has to tell the two apart.
  EXPECT_TRUE(many.is_error());
}

// Rows of one cell: numbers go to the table of words, every other value to
// the encodings; a value of one table never matches the other's, and a
// number met again under another kind (a float, a dictionary) is not new.
TEST(SeenRows, OneCellRowsOfEveryKindStepByStep) {
  const double nan = std::nan("");
  auto dict_ints = std::make_shared<arrow::DictionaryArray>(
      arrow::dictionary(arrow::int32(), arrow::int64()), build<arrow::Int32Builder, int32_t>(arrow::int32(), {0, 1, 0}),
      build<arrow::Int64Builder, int64_t>(arrow::int64(), {-1, 9}));
  struct Step {
    const char* what;
    ArrayPtr values;
    std::vector<int64_t> fresh;
  };
  // The steps share one SeenRows, so each fresh list depends on the steps before it and the order
  // cannot change. In the floats, -0.0 and 5.0 match the 0 and 5 of the first step; the NULL among
  // the texts matches the one met as Int32; in the dictionary, whose rows read -1, 9, -1, only the
  // 9 is new.
  const Step steps[] = {
      {"int64 with a repeat", build<arrow::Int64Builder, int64_t>(arrow::int64(), {0, 5, 0, -1}), {0, 1, 3}},
      {"floats: -0.0, integral, fraction, NaN twice",
       build<arrow::DoubleBuilder, double>(arrow::float64(), {-0.0, 5.0, 5.5, nan, nan}), {2, 3}},
      {"NULLs apart from 0", build<arrow::Int32Builder, int32_t>(arrow::int32(), {std::nullopt, 7, std::nullopt, 0}),
       {0, 1}},
      {"uint64 past int64", build<arrow::UInt64Builder, uint64_t>(arrow::uint64(), {7, (1ull << 63) + 1, (1ull << 63) + 1}),
       {1}},
      {"texts of the numbers", texts({"0", "5", std::nullopt}), {0, 1}},
      {"dictionary of numbers", dict_ints, {1}},
      {"bool is not 1", build<arrow::BooleanBuilder, bool>(arrow::boolean(), {true, false, true}), {0, 1}},
  };
  SeenRows seen(nullptr);
  for (const Step& step : steps) {
    auto kept = seen.add_new(*batch_of({{"v", step.values}}));
    ASSERT_TRUE(kept.ok()) << step.what;
    EXPECT_EQ(kept.value(), step.fresh) << step.what;
  }
  // Many numbers, overlapping step to step, across the table's growth.
  std::vector<std::optional<int64_t>> first, second;
  for (int64_t v = 0; v < 20000; ++v) first.push_back(v * 3);
  for (int64_t v = 10000; v < 30000; ++v) second.push_back(v * 3);
  SeenRows many(nullptr);
  ASSERT_EQ(many.add_new(*batch_of({{"v", build<arrow::Int64Builder, int64_t>(arrow::int64(), first)}})).value().size(),
            20000u);
  auto later = many.add_new(*batch_of({{"v", build<arrow::Int64Builder, int64_t>(arrow::int64(), second)}}));
  ASSERT_TRUE(later.ok());
  // The second batch starts at 10000 * 3, so its first 10000 rows repeat the later half of the
  // first batch and its positions 10000 to 19999 are new.
  ASSERT_EQ(later.value().size(), 10000u);
  EXPECT_EQ(later.value().front(), 10000);
  EXPECT_EQ(later.value().back(), 19999);
}

}  // namespace
}  // namespace zarn::query

namespace zarn::query {
namespace {

// Many rows are gathered column by column side by side, texts and bytes in
// slices of rows: every cell, NULL and empty text as Arrow's own gather
// gives them, rows repeated and out of order, a NULL position a NULL row,
// a last slice that ends mid-byte of the validity (an odd count of rows).
TEST(TakeBatchRows, ManyRowsGatherAsArrowDoes) {
  std::mt19937_64 rng(17);
  constexpr int64_t kSource = 30'001;
  // no_nulls has no NULL of its own, so each NULL in its gathered column has to come from a
  // position of -1.
  std::vector<std::optional<std::string>> text(kSource), no_nulls(kSource);
  std::vector<std::optional<int64_t>> ints(kSource);
  for (int64_t r = 0; r < kSource; ++r) {
    const uint64_t x = rng();
    if (x % 9 != 0) text[r] = std::string(x % 40, static_cast<char>('a' + x % 26));  // empty texts among them
    no_nulls[r] = "row " + std::to_string(r);
    // Shifting right by three keeps the number below 2^61, so the cast to int64_t cannot turn it
    // negative.
    if (x % 5 != 0) ints[r] = static_cast<int64_t>(x >> 3);
  }
  arrow::BinaryBuilder bytes_builder;
  for (int64_t r = 0; r < kSource; ++r)
    ASSERT_TRUE((text[r] ? bytes_builder.Append(*text[r]) : bytes_builder.AppendNull()).ok());
  std::shared_ptr<arrow::Array> bytes;
  ASSERT_TRUE(bytes_builder.Finish(&bytes).ok());
  const BatchPtr batch = batch_of({{"t", texts(text)},
                                   {"plain", texts(no_nulls)},
                                   {"b", bytes},
                                   {"i", build<arrow::Int64Builder>(arrow::int64(), ints)}});
  // Both ways are run because without -1 positions the plain column must come out free of NULLs.
  for (const bool with_null_rows : {false, true}) {
    std::vector<int64_t> rows;
    // Drawing 70001 positions from 30001 rows is sure to repeat some. With NULL rows, positions 7,
    // 1007 and on to 69007 are -1, seventy in all; 70001 is 8 * 8750 + 1, so the last validity
    // byte carries a single bit.
    for (int64_t k = 0; k < 70'001; ++k)
      rows.push_back(with_null_rows && k % 1000 == 7 ? -1 : static_cast<int64_t>(rng() % kSource));
    auto got = take_batch_rows(batch, rows);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ((*got)->num_rows(), static_cast<int64_t>(rows.size()));
    ASSERT_TRUE((*got)->schema()->Equals(*batch->schema()));
    for (int c = 0; c < batch->num_columns(); ++c) {
      const auto& column = *(*got)->column(c);
      ASSERT_TRUE(column.ValidateFull().ok()) << c;
      for (size_t k = 0; k < rows.size(); ++k) {
        const int64_t r = rows[k];
        // The test for a negative position has to come first, so that IsNull is not asked about
        // row -1.
        const bool null = r < 0 || batch->column(c)->IsNull(r);
        ASSERT_EQ(column.IsNull(static_cast<int64_t>(k)), null) << "column " << c << " row " << k;
        if (null) continue;
        auto want = batch->column(c)->GetScalar(r), have = column.GetScalar(static_cast<int64_t>(k));
        ASSERT_TRUE(want.ok() && have.ok() && (*want)->Equals(**have)) << "column " << c << " row " << k;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::query

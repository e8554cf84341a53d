/*
 * Runs aggregate_per_group over small hand-made groups and over large generated ones, and checks
 * every answer exactly. The small tests build their Groups with groups_of, bring arrays to the
 * wanted type with cast, and turn the result, value or error, into one string with text, which
 * flat then strips of layout. The large tests fill Groups by hand, draw values from a fixed-seed
 * generator, fold the rows once in row order as the reference, and compare group by group.
 * Floating sums are compared bit for bit in value, so the order of additions matters.
 */
#include "query/executor/aggregation/aggregate_functions.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <cmath>
#include <set>
#include <string>

#include "common/arrow_support.h"
#include "query/executor/expressions/arrow_kernels.h"

namespace zarn::query {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// The expectations record a failure but do not return, so after a failed cast the dereference of r
// still runs, and Arrow ends the process there.
ArrayPtr cast(const ArrayPtr& a, std::shared_ptr<arrow::DataType> to) {
  EXPECT_TRUE(ensure_arrow_compute().ok());
  auto r = arrow::compute::Cast(*a, to);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return *r;
}

// Groups of the rows as given (0, 1, ...).
Groups groups_of(const std::vector<uint32_t>& ids) {
  // Ids must be numbered by first appearance: a row opens a group only when its id equals the
  // number of groups so far. {0, 0, 0, 0, 1, 2} gives first_row {0, 4, 5}; {1, 0} would leave
  // group 1 without a first row.
  Groups g;
  g.group_of_row = ids;
  for (size_t r = 0; r < ids.size(); ++r)
    if (ids[r] == g.first_row.size()) g.first_row.push_back(static_cast<int64_t>(r));
  return g;
}

// An error becomes a string too, so success and failure are compared the same way. The type stands
// in front of the values so that a right number in the wrong type still fails.
std::string text(const Result<ArrayPtr>& r) {
  if (!r.ok()) return "error: " + r.error().message;
  return (*r)->type()->ToString() + " " + (*r)->ToString();
}

// Spaces inside values go as well, which is why a timestamp is expected as 1969-12-3123:59:53,
// with day and hour run together.
std::string flat(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\n' && c != ' ') out += c;
  return out;
}

TEST(AggregateFunctions, SqlRulesPerGroup) {
  // Group 0: 1, NULL, 3, 3; group 1: NULL only; group 2: -2.
  const Groups g = groups_of({0, 0, 0, 0, 1, 2});
  auto v = make_int64_array({1, std::nullopt, 3, 3, std::nullopt, -2});
  struct Case {
    AggFunc func;
    bool distinct;
    std::string want;
  };
  // Group 0 holds 1, 3, 3 beside its NULL: the sum is 7 and the average 7/3, while DISTINCT leaves
  // 1 and 3, so 4 and 4/2. Group 1 has only a NULL, for which COUNT answers 0 and the others NULL.
  std::vector<Case> cases = {
      {AggFunc::Count, false, "int64[3,0,1]"},
      {AggFunc::Count, true, "int64[2,0,1]"},
      {AggFunc::Sum, false, "int64[7,null,-2]"},
      {AggFunc::Sum, true, "int64[4,null,-2]"},
      {AggFunc::Avg, false, "double[2.3333333333333335,null,-2]"},  // non-NULL divisor
      {AggFunc::Avg, true, "double[2,null,-2]"},
      {AggFunc::Min, false, "int64[1,null,-2]"},
      {AggFunc::Max, false, "int64[3,null,-2]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flat(text(aggregate_per_group(c.func, c.distinct, v, g, "agg"))), c.want)
        << static_cast<int>(c.func) << (c.distinct ? " distinct" : "");
  // Without a values array COUNT counts rows, NULL or not: group 0 has 4 here against 3 above, and
  // group 1 has 1 against 0.
  EXPECT_EQ(flat(text(aggregate_per_group(AggFunc::Count, false, nullptr, g, "COUNT(*)"))), "int64[4,1,1]");
}

TEST(AggregateFunctions, EveryValueKindKeepsItsValuesAndType) {
  // Rows 0 and 1 form the first group and rows 2 and 3 the second, so each expected string holds
  // two values.
  const Groups g = groups_of({0, 0, 1, 1});
  auto ints = make_int64_array({5, -7, std::nullopt, 2});
  // 2^53 + 1 has no double of its own and would round to 2^53. The expected maximum
  // 9007199254740993 and sum 2^54 + 1 = 18014398509481985 are therefore lost if the values pass
  // through doubles. The second group is all NULL.
  auto big = make_int64_array({(int64_t{1} << 53) + 1, (int64_t{1} << 53), std::nullopt, std::nullopt});
  struct Case {
    const char* what;
    AggFunc func;
    ArrayPtr values;
    std::string want;
  };
  // Some expected values follow from the units: 5 and 2 days after the epoch are January 6 and 3,
  // and -7 seconds is 23:59:53 on the day before it. INT64_MAX + 1 is 2^63, which only the
  // unsigned type holds. "item7" beats "item007" because '7' is above '0' at the fifth byte. A
  // group of NaN and NULL answers NaN, not NULL, even for MIN.
  std::vector<Case> cases = {
      {"Int32 sum widens", AggFunc::Sum, cast(ints, arrow::int32()), "int64[-2,2]"},
      {"Int32 min keeps Int32", AggFunc::Min, cast(ints, arrow::int32()), "int32[-7,2]"},
      {"UInt64 sum past the signed range", AggFunc::Sum,
       cast(make_int64_array({INT64_MAX, 1, 3, std::nullopt}), arrow::uint64()), "uint64[9223372036854775808,3]"},
      {"UInt64 max compares unsigned", AggFunc::Max, cast(make_int64_array({1, 2, 3, 4}), arrow::uint64()),
       "uint64[2,4]"},
      {"Float32 min", AggFunc::Min, cast(make_float64_array({1.5, -0.5, std::nullopt, 2}), arrow::float32()),
       "float[-0.5,2]"},
      {"Float32 sum", AggFunc::Sum, cast(make_float64_array({1.5, -0.5, std::nullopt, 2}), arrow::float32()),
       "double[1,2]"},
      {"dates", AggFunc::Max, cast(cast(ints, arrow::int32()), arrow::date32()), "date32[day][1970-01-06,1970-01-03]"},
      {"timestamps", AggFunc::Min, cast(ints, arrow::timestamp(arrow::TimeUnit::SECOND)),
       "timestamp[s][1969-12-3123:59:53,1970-01-0100:00:02]"},
      {"booleans", AggFunc::Max,
       cast(make_int64_array({0, 0, 1, std::nullopt}), arrow::boolean()), "bool[false,true]"},
      {"strings bytewise", AggFunc::Max, make_string_array({"item7", "item007", std::nullopt, "b"}),
       "string[\"item7\",\"b\"]"},
      {"dictionary strings", AggFunc::Min,
       cast(make_string_array({"b", "a", "c", std::nullopt}), arrow::dictionary(arrow::int32(), arrow::utf8())),
       "string[\"a\",\"c\"]"},
      {"Int64 above 2^53 as integers", AggFunc::Max, big, "int64[9007199254740993,null]"},
      {"Int64 sum above 2^53 exact", AggFunc::Sum, big, "int64[18014398509481985,null]"},
      {"NaN above every number", AggFunc::Max, make_float64_array({1.0, std::nan(""), std::nan(""), std::nullopt}),
       "double[nan,nan]"},
      {"NaN loses MIN", AggFunc::Min, make_float64_array({std::nan(""), 1.0, std::nan(""), std::nullopt}),
       "double[1,nan]"},
  };
  for (const auto& c : cases) EXPECT_EQ(flat(text(aggregate_per_group(c.func, false, c.values, g, "agg"))), c.want) << c.what;
}

TEST(AggregateFunctions, DistinctComparesValuesExactly) {
  const Groups g = groups_of({0, 0, 0, 0, 0});
  // "item7" comes twice and the NULL is not counted, leaving item7, item007 and item70. A
  // comparison that read the digits as a number would merge the first two and give 2.
  auto texts = make_string_array({"item7", "item007", "item7", std::nullopt, "item70"});
  EXPECT_EQ(flat(text(aggregate_per_group(AggFunc::Count, true, texts, g, "c"))), "int64[3]");
  // The repeated 1.0 is added once, so the sum is 1 and not 2; the zeros add nothing whatever
  // their sign.
  auto floats = make_float64_array({0.0, -0.0, 1.0, 1.0, std::nullopt});
  EXPECT_EQ(flat(text(aggregate_per_group(AggFunc::Sum, true, floats, g, "s"))), "double[1]");
}

TEST(AggregateFunctions, Errors) {
  const Groups g = groups_of({0, 0});
  auto huge = make_int64_array({INT64_MAX, 1});
  // The last argument labels the column and returns in the overflow message, while the messages
  // for non-numeric columns name just the function.
  EXPECT_EQ(text(aggregate_per_group(AggFunc::Sum, false, huge, g, "SUM(v)")), "error: SUM(v): integer overflow");
  // AVG over the same values does not fail where SUM does: the total 2^63 halves to 2^62. The
  // string is not passed through flat, so Arrow's line breaks and indents are part of the
  // expectation.
  EXPECT_EQ(text(aggregate_per_group(AggFunc::Avg, false, huge, g, "AVG(v)")), "double [\n  4.611686018427388e+18\n]");
  // UINT64_MAX does not fit the signed values make_int64_array takes, so this array is built
  // directly. Adding 1 passes 2^64, the limit of the unsigned sum.
  arrow::UInt64Builder ub;
  ASSERT_TRUE(ub.AppendValues({UINT64_MAX, 1}).ok());
  ArrayPtr unsigned_huge;
  ASSERT_TRUE(ub.Finish(&unsigned_huge).ok());
  EXPECT_EQ(text(aggregate_per_group(AggFunc::Sum, false, unsigned_huge, g, "SUM(u)")), "error: SUM(u): integer overflow");
  auto strings = make_string_array({"a", "b"});
  EXPECT_EQ(text(aggregate_per_group(AggFunc::Sum, false, strings, g, "SUM(s)")), "error: SUM requires numeric column");
  EXPECT_EQ(text(aggregate_per_group(AggFunc::Avg, false, strings, g, "AVG(s)")), "error: AVG requires numeric column");
  // The cast goes by way of int32, the storage type of date32. SUM must refuse dates although they
  // are stored as integers.
  auto dates = cast(cast(make_int64_array({1, 2}), arrow::int32()), arrow::date32());
  EXPECT_EQ(text(aggregate_per_group(AggFunc::Sum, false, dates, g, "SUM(d)")), "error: SUM requires numeric column");
}

}  // namespace
}  // namespace zarn::query

namespace zarn::query {
namespace {

// Many groups over many rows share the work out over the pool by group
// ranges; every group must still add its rows in row order, as one pass.
TEST(AggregateFunctions, ManyGroupsAnswerAsOneSerialPass) {
  // With 50,000 groups over a little more than 2^20 rows, a group has about 21 rows on average.
  constexpr size_t kRows = (size_t{1} << 20) + 77, kGroups = 50'000;
  Groups g;
  g.group_of_row.resize(kRows);
  std::vector<std::optional<double>> floats(kRows);
  std::vector<std::optional<int64_t>> ints(kRows);
  uint64_t seed = 12345;
  // The state wraps modulo 2^64, which is defined for unsigned integers, so the fixed seed gives
  // the same rows on each run.
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (size_t r = 0; r < kRows; ++r) {
    // The first kGroups rows open one group each, so group r starts at row r and no group is
    // empty; later rows pick a group at random. This keeps first_row in step with the ids.
    g.group_of_row[r] = r < kGroups ? static_cast<uint32_t>(r) : static_cast<uint32_t>(next() % kGroups);
    if (r < kGroups) g.first_row.push_back(static_cast<int64_t>(r));
    const uint64_t x = next();
    // Values scaled by 1e12 and by 1e-3 meet in one group, so small terms are rounded away
    // differently if the additions change order, and the exact comparison below would notice.
    if (x % 11 != 0) floats[r] = static_cast<double>(x % 100000) * (x % 3 == 0 ? 1e12 : 1e-3);
    // x >> 2 is below 2^62, so the values run from -2^60 up to just under 3 * 2^60: both signs
    // occur, and a few large ones are enough to pass the int64 range when added.
    if (x % 13 != 0) ints[r] = static_cast<int64_t>(x >> 2) - (int64_t{1} << 60);
  }
  // The reference: one pass in row order.
  std::vector<double> fsum(kGroups, 0.0);
  // Group totals can exceed int64, so the reference adds in 128 bits. The integers are for the
  // same reason averaged below but not summed.
  std::vector<__int128> isum(kGroups, 0);
  std::vector<int64_t> fcount(kGroups, 0), icount(kGroups, 0), rows(kGroups, 0);
  std::vector<std::optional<int64_t>> imin(kGroups), imax(kGroups);
  for (size_t r = 0; r < kRows; ++r) {
    const uint32_t k = g.group_of_row[r];
    ++rows[k];
    if (floats[r]) fsum[k] += *floats[r], ++fcount[k];
    if (ints[r]) {
      isum[k] += *ints[r], ++icount[k];
      imin[k] = imin[k] ? std::min(*imin[k], *ints[r]) : *ints[r];
      imax[k] = imax[k] ? std::max(*imax[k], *ints[r]) : *ints[r];
    }
  }
  // COUNT, COUNT(*), MIN and MAX are shared out by group ranges too.
  auto counts = aggregate_per_group(AggFunc::Count, false, make_int64_array(ints), g, "COUNT(i)", nullptr, 0.5);
  auto stars = aggregate_per_group(AggFunc::Count, false, nullptr, g, "COUNT(*)", nullptr, 0.5);
  auto mins = aggregate_per_group(AggFunc::Min, false, make_int64_array(ints), g, "MIN(i)", nullptr, 0.5);
  auto maxes = aggregate_per_group(AggFunc::Max, false, make_int64_array(ints), g, "MAX(i)", nullptr, 0.5);
  ASSERT_TRUE(counts.ok() && stars.ok() && mins.ok() && maxes.ok());
  for (size_t k = 0; k < kGroups; ++k) {
    ASSERT_EQ(static_cast<const arrow::Int64Array&>(**counts).Value(k), icount[k]) << k;
    ASSERT_EQ(static_cast<const arrow::Int64Array&>(**stars).Value(k), rows[k]) << k;
    const auto& lo = static_cast<const arrow::Int64Array&>(**mins);
    const auto& hi = static_cast<const arrow::Int64Array&>(**maxes);
    // A group whose integers are all NULL must answer NULL, so its value is compared only when the
    // reference found one.
    ASSERT_EQ(lo.IsNull(k), !imin[k]) << k;
    if (imin[k]) ASSERT_EQ(lo.Value(k), *imin[k]) << k;
    if (imax[k]) ASSERT_EQ(hi.Value(k), *imax[k]) << k;
  }
  auto fsums = aggregate_per_group(AggFunc::Sum, false, make_float64_array(floats), g, "SUM(x)", nullptr, 0.5);
  auto favgs = aggregate_per_group(AggFunc::Avg, false, make_float64_array(floats), g, "AVG(x)", nullptr, 0.5);
  auto iavgs = aggregate_per_group(AggFunc::Avg, false, make_int64_array(ints), g, "AVG(i)", nullptr, 0.5);
  ASSERT_TRUE(fsums.ok() && favgs.ok() && iavgs.ok());
  const auto& fs = static_cast<const arrow::DoubleArray&>(**fsums);
  const auto& fa = static_cast<const arrow::DoubleArray&>(**favgs);
  const auto& ia = static_cast<const arrow::DoubleArray&>(**iavgs);
  for (size_t k = 0; k < kGroups; ++k) {
    ASSERT_EQ(fs.IsNull(k), fcount[k] == 0) << k;
    if (fcount[k]) {
      ASSERT_EQ(fs.Value(k), fsum[k]) << k;
      // The division is done in long double and rounded to double once, at the end. Dividing as
      // doubles could differ in the last bit and fail this exact comparison.
      ASSERT_EQ(fa.Value(k), static_cast<double>(static_cast<long double>(fsum[k]) / fcount[k])) << k;
    }
    // The 128-bit total becomes long double before the division, so a group total past the int64
    // range still has an average.
    if (icount[k]) ASSERT_EQ(ia.Value(k), static_cast<double>(static_cast<long double>(isum[k]) / icount[k])) << k;
  }
}

}  // namespace
}  // namespace zarn::query

namespace zarn::query {
namespace {

// Groups in stretches of rows (a sorted key, a group per row, one group of
// every row) share the work out by ranges of groups: every group still adds
// its rows in row order, as one pass, whatever the stretches' lengths.
TEST(AggregateFunctions, GroupsInStretchesAnswerAsOneSerialPass) {
  uint64_t seed = 99;
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  struct Case {
    const char* what;
    size_t rows;
    size_t longest;  // a stretch's rows: 1 to this many
  };
  const Case cases[] = {{"a group per row", 300'000, 1}, {"stretches of 1 to 9 rows", 300'000, 9},
                        {"stretches of 1 to 300 rows", 300'000, 300}, {"one group of every row", 300'000, 0}};
  for (const auto& c : cases) {
    Groups g;
    // The flag promises that the rows of a group are adjacent and that ids never fall from one row
    // to the next. The loop below keeps that promise by opening a group only after finishing the
    // one before.
    g.in_runs = true;
    for (size_t r = 0; r < c.rows;) {
      // A longest of 0 stands for a single group of all rows. Otherwise the length is at least 1,
      // so the outer loop, which has no step of its own, always moves on.
      const size_t len = c.longest == 0 ? c.rows : 1 + next() % c.longest;
      g.first_row.push_back(static_cast<int64_t>(r));
      // The group was added to first_row just before, so count() - 1 is its id. The bound on r
      // cuts the last stretch short at the end of the rows.
      for (size_t k = 0; k < len && r < c.rows; ++k, ++r) g.group_of_row.push_back(static_cast<uint32_t>(g.count() - 1));
    }
    const size_t ng = g.count();
    std::vector<std::optional<double>> floats(c.rows);
    std::vector<std::optional<int64_t>> ints(c.rows);
    for (size_t r = 0; r < c.rows; ++r) {
      const uint64_t x = next();
      // A group's first value far above the rest: the rest added before it
      // (any other order) would not vanish in the rounding as they do after it.
      const bool first = r == static_cast<size_t>(g.first_row[g.group_of_row[r]]);
      // Doubles near 1e16 are 2 apart, so 1e16 + 1 rounds back to 1e16, and adding 1 twice changes
      // nothing. Adding the two ones first gives 2, and the total would be 1e16 + 2.
      if (x % 7 != 0) floats[r] = first ? 1e16 : static_cast<double>(1 + x % 3);
      if (x % 5 != 0) ints[r] = static_cast<int64_t>(x >> 40);
    }
    std::vector<double> fsum(ng, 0.0);
    std::vector<int64_t> fcount(ng, 0), icount(ng, 0);
    std::vector<std::optional<int64_t>> imax(ng);
    for (size_t r = 0; r < c.rows; ++r) {
      const uint32_t k = g.group_of_row[r];
      if (floats[r]) fsum[k] += *floats[r], ++fcount[k];
      if (ints[r]) ++icount[k], imax[k] = imax[k] ? std::max(*imax[k], *ints[r]) : *ints[r];
    }
    auto sums = aggregate_per_group(AggFunc::Sum, false, make_float64_array(floats), g, "SUM(x)", nullptr, 0.5);
    auto counts = aggregate_per_group(AggFunc::Count, false, make_int64_array(ints), g, "COUNT(i)", nullptr, 0.5);
    auto maxes = aggregate_per_group(AggFunc::Max, false, make_int64_array(ints), g, "MAX(i)", nullptr, 0.5);
    ASSERT_TRUE(sums.ok() && counts.ok() && maxes.ok()) << c.what;
    const auto& s = static_cast<const arrow::DoubleArray&>(**sums);
    const auto& n = static_cast<const arrow::Int64Array&>(**counts);
    const auto& m = static_cast<const arrow::Int64Array&>(**maxes);
    for (size_t k = 0; k < ng; ++k) {
      // With a group per row, each NULL value makes a group with nothing to add, whose sum must be
      // NULL and not 0.
      ASSERT_EQ(s.IsNull(k), fcount[k] == 0) << c.what << " group " << k;
      if (fcount[k]) ASSERT_EQ(s.Value(k), fsum[k]) << c.what << " group " << k;
      ASSERT_EQ(n.Value(k), icount[k]) << c.what << " group " << k;
      ASSERT_EQ(m.IsNull(k), !imax[k]) << c.what << " group " << k;
      if (imax[k]) ASSERT_EQ(m.Value(k), *imax[k]) << c.what << " group " << k;
    }
  }
}

// DISTINCT over many groups keeps each group's first row of every value:
// the counts and the sums (added in row order) of a pass that remembers the
// values each group has seen, for integers, texts and floats whose zeros
// differ only by sign.
TEST(AggregateFunctions, DistinctOverManyGroupsKeepsEachValuesFirstRow) {
  constexpr size_t kRows = 300'000, kGroups = 7'000;
  Groups g;
  g.group_of_row.resize(kRows);
  std::vector<std::optional<int64_t>> ints(kRows);
  std::vector<std::optional<double>> floats(kRows);
  std::vector<std::optional<std::string>> texts(kRows);
  uint64_t seed = 777;
  auto next = [&] { return seed = seed * 6364136223846793005ULL + 1442695040888963407ULL; };
  for (size_t r = 0; r < kRows; ++r) {
    // The low bits of such a generator repeat with short periods, the lowest one just alternating,
    // so they are shifted out before the remainder is taken.
    g.group_of_row[r] = r < kGroups ? static_cast<uint32_t>(r) : static_cast<uint32_t>((next() >> 20) % kGroups);
    if (r < kGroups) g.first_row.push_back(static_cast<int64_t>(r));
    const uint64_t x = next() >> 16;
    // Odd remainders are multiplied by 1,000,003 and even ones by -7, giving 40 different values
    // of both signs. A group has about 43 rows, so repeats are common.
    if (x % 17 != 0) ints[r] = static_cast<int64_t>(x % 40) * (x % 2 ? 1'000'003 : -7);
    // Multiples of 5 become a zero, negative when x is odd. The others are nonzero multiples of
    // 0.1, most of them inexact in binary, so their sum can depend on the order of addition.
    if (x % 19 != 0) floats[r] = x % 5 == 0 ? (x % 10 == 0 ? 0.0 : -0.0) : static_cast<double>(x % 30) * 0.1;
    if (x % 23 != 0) texts[r] = "v" + std::to_string(x % 25);
  }
  std::vector<std::set<int64_t>> int_seen(kGroups);
  std::vector<std::set<double>> float_seen(kGroups);  // -0.0 and 0.0 are one key
  std::vector<std::set<std::string>> text_seen(kGroups);
  std::vector<int64_t> int_sum(kGroups, 0);
  std::vector<double> float_sum(kGroups, 0.0);
  for (size_t r = 0; r < kRows; ++r) {
    const uint32_t k = g.group_of_row[r];
    // insert reports true only the first time a group meets a value, so each value is added once,
    // at its first row. For the floats this also fixes the order of additions that the result must
    // match.
    if (ints[r] && int_seen[k].insert(*ints[r]).second) int_sum[k] += *ints[r];
    if (floats[r] && float_seen[k].insert(*floats[r]).second) float_sum[k] += *floats[r];
    if (texts[r]) text_seen[k].insert(*texts[r]);
  }
  auto counts = [&](const ArrayPtr& values) {
    auto got = aggregate_per_group(AggFunc::Count, true, values, g, "c");
    EXPECT_TRUE(got.ok());
    return std::static_pointer_cast<arrow::Int64Array>(*got);
  };
  const ArrayPtr int_values = make_int64_array(ints), float_values = make_float64_array(floats),
                 text_values = make_string_array(texts);
  auto int_counts = counts(int_values), float_counts = counts(float_values), text_counts = counts(text_values);
  auto int_sums = aggregate_per_group(AggFunc::Sum, true, int_values, g, "s");
  auto float_sums = aggregate_per_group(AggFunc::Sum, true, float_values, g, "s");
  ASSERT_TRUE(int_sums.ok() && float_sums.ok());
  const auto& is = static_cast<const arrow::Int64Array&>(**int_sums);
  const auto& fs = static_cast<const arrow::DoubleArray&>(**float_sums);
  for (size_t k = 0; k < kGroups; ++k) {
    ASSERT_EQ(int_counts->Value(static_cast<int64_t>(k)), static_cast<int64_t>(int_seen[k].size())) << k;
    // The set orders by <, under which 0.0 and -0.0 are equivalent, so a count that kept the signs
    // apart would be one too high wherever a group has both.
    ASSERT_EQ(float_counts->Value(static_cast<int64_t>(k)), static_cast<int64_t>(float_seen[k].size())) << k;
    ASSERT_EQ(text_counts->Value(static_cast<int64_t>(k)), static_cast<int64_t>(text_seen[k].size())) << k;
    ASSERT_EQ(is.IsNull(static_cast<int64_t>(k)), int_seen[k].empty()) << k;
    if (!int_seen[k].empty()) ASSERT_EQ(is.Value(static_cast<int64_t>(k)), int_sum[k]) << k;
    if (!float_seen[k].empty()) ASSERT_EQ(fs.Value(static_cast<int64_t>(k)), float_sum[k]) << k;
  }
}

}  // namespace
}  // namespace zarn::query

/*
 * Checks compiled filters, which compare an int64 column with a constant, against
 * filter_i64_interpreted and against answers worked out row by row here. The compiled filters sit
 * in a cache shared by the tests, so a test that asserts its size clears it first. The last test
 * generates SQL predicates together with their expected three-valued answers and runs them through
 * evaluate_predicate and filter_batch. The random inputs use fixed seeds, so a failing run can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <thread>

#include "expression_test_util.h"
#include "query/executor/expressions/compiled_filter.h"

namespace zarn::query {
namespace {

using sql::BinaryOperator;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr BinaryOperator kOps[] = {BinaryOperator::Eq, BinaryOperator::NotEq, BinaryOperator::Lt,
                                   BinaryOperator::Le, BinaryOperator::Gt,    BinaryOperator::Ge};

// Mixes four kinds of value: -10 to 10 so that small constants are often hit exactly, arbitrary
// 64-bit patterns, the two int64 extremes, and -1000 to 1000. The same seed gives the same column.
std::vector<int64_t> random_values(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int64_t> v(n);
  for (auto& x : v) {
    switch (rng() % 4) {
      case 0: x = int64_t(rng() % 21) - 10; break;
      case 1: x = int64_t(rng()); break;
      case 2: x = (rng() & 1) ? kMin : kMax; break;
      default: x = int64_t(rng() % 2001) - 1000; break;
    }
  }
  return v;
}

TEST(CompiledFilter, AgreesWithTheInterpretedKernel) {
  auto values = random_values(5000, 1);
  for (BinaryOperator op : kOps) {
    // The small constants occur in the column, so Eq and the boundary of Le and Ge are exercised.
    // With kMin and kMax some operators select nothing or everything, such as x < kMin or x <=
    // kMax.
    for (int64_t c : {int64_t(0), int64_t(-10), int64_t(7), kMin, kMax, int64_t(999)}) {
      auto f = compile_filter_i64(op, c);
      ASSERT_TRUE(f.ok()) << f.error().message;
      std::vector<uint8_t> a(values.size()), b(values.size());
      const int64_t na = (*f)->entry()(values.data(), int64_t(values.size()), a.data());
      const int64_t nb = filter_i64_interpreted(values.data(), int64_t(values.size()), op, c, b.data());
      // The output is compared byte for byte, so both kernels must write the same byte for a
      // match, not just some nonzero value.
      EXPECT_EQ(a, b) << int(op) << " " << c;
      EXPECT_EQ(na, nb);
    }
  }
  // Add is not a comparison, so compiling it must report an error.
  EXPECT_FALSE(compile_filter_i64(BinaryOperator::Add, 1).ok());
}

TEST(CompiledFilter, LargeColumnsGiveThePlainAnswer) {
  std::vector<std::optional<int64_t>> col;
  for (auto v : random_values(size_t(kCompiledFilterMinRows) + 1, 2)) col.push_back(v);
  // Guarantees a row equal to the constant, without which x < 10 and x <= 10 could give the same
  // answer.
  col[5] = 10;
  auto batch = testing::plain_and_dictionary({{"x", testing::int64s(col)}}).first;
  // Entries left by earlier tests would otherwise count in the size asserted at the end.
  clear_filter_cache();
  for (const char* sql : {"x < 10", "x <= 10", "x > 10", "x >= 10", "10 > x", "x > -9223372036854775807"}) {
    auto got = evaluate_predicate(*batch, testing::parse_expr(sql));
    ASSERT_TRUE(got.ok()) << sql;
    const auto& a = static_cast<const arrow::Int64Array&>(*batch->column(0));
    int64_t mismatches = 0;
    for (int64_t i = 0; i < a.length(); ++i) {
      const int64_t v = a.Value(i);
      bool want;
      std::string s = sql;
      if (s == "x < 10" || s == "10 > x") want = v < 10;
      else if (s == "x <= 10") want = v <= 10;
      else if (s == "x > 10") want = v > 10;
      else if (s == "x >= 10") want = v >= 10;
      else want = v > kMin + 1;
      // The column has no NULLs, so a NULL in the result counts as a mismatch too. Counting gives
      // one failure per predicate instead of one per row.
      mismatches += (*got)->Value(i) != want || (*got)->IsNull(i);
    }
    EXPECT_EQ(mismatches, 0) << sql;
  }
  // "10 > x" was mirrored onto the entry of "x < 10"; a negated literal is an
  // expression, not a literal, and takes the general path.
  EXPECT_EQ(filter_cache_size(), 4u);
}

TEST(CompiledFilter, CacheEmptiesWhenFull) {
  clear_filter_cache();
  for (int64_t c = 0; c < int64_t(kCompiledFilterCacheCapacity); ++c)
    ASSERT_TRUE(cached_filter_i64(BinaryOperator::Lt, c).ok());
  EXPECT_EQ(filter_cache_size(), kCompiledFilterCacheCapacity);
  // Constant 0 is already cached, so this hit must neither add an entry nor trigger the emptying,
  // even though the cache is full.
  ASSERT_TRUE(cached_filter_i64(BinaryOperator::Lt, 0).ok());
  EXPECT_EQ(filter_cache_size(), kCompiledFilterCacheCapacity);
  // A miss on a full cache drops the old entries before storing the new one, which leaves a size
  // of 1. This relies on 1000 not being among the constants cached above, so the capacity must not
  // exceed 1000.
  ASSERT_TRUE(cached_filter_i64(BinaryOperator::Lt, 1000).ok());
  EXPECT_EQ(filter_cache_size(), 1u);
}

// Filters taken from the cache keep running correctly while another thread
// empties the cache over and over (the code lives while it is held).
TEST(CompiledFilter, CacheClearedWhileFiltersRun) {
  auto values = random_values(200000, 3);
  std::vector<uint8_t> want(values.size());
  // Computed before the threads start and only read afterwards, so the runners can share it
  // without a lock.
  filter_i64_interpreted(values.data(), int64_t(values.size()), BinaryOperator::Ge, 5, want.data());
  std::atomic<bool> stop{false};
  std::thread clearer([&] {
    while (!stop) clear_filter_cache();
  });
  std::vector<std::thread> runners;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    runners.emplace_back([&, t] {
      // The filler constants t * 100 + k differ between threads and rounds: thread 2 in round 5
      // uses 205. With four threads and 20 rounds that makes 80 distinct keys.
      for (int k = 0; k < 20; ++k) {
        auto f = cached_filter_i64(BinaryOperator::Ge, 5);
        // Failures go into an atomic counter that the main thread checks after the joins. An
        // ASSERT here would only leave the lambda, not end the test.
        if (!f.ok()) { ++wrong; continue; }
        // Fill the cache with other entries so that it empties under us.
        (void)cached_filter_i64(BinaryOperator::Lt, t * 100 + k);
        std::vector<uint8_t> got(values.size());
        (*f)->entry()(values.data(), int64_t(values.size()), got.data());
        if (got != want) ++wrong;
      }
    });
  // The runners are joined before stop is set, so that the cache keeps being cleared for as long
  // as they run. The clearer loops until stop is true, so joining it first would hang.
  for (auto& r : runners) r.join();
  stop = true;
  clearer.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Random predicate trees over integer columns with NULLs, evaluated by
// evaluate_predicate and by a row-at-a-time three-valued reference.
struct Tri {
  // False stands for SQL NULL, and value then has no meaning.
  bool known;
  bool value;
};
Tri t_not(Tri a) { return {a.known, !a.value}; }
// One known false settles an AND even beside a NULL: NULL AND FALSE is FALSE, while NULL AND TRUE
// stays NULL.
Tri t_and(Tri a, Tri b) {
  if ((a.known && !a.value) || (b.known && !b.value)) return {true, false};
  if (a.known && b.known) return {true, true};
  return {false, false};
}
// The mirror case: one known true settles an OR, so NULL OR TRUE is TRUE and NULL OR FALSE stays
// NULL.
Tri t_or(Tri a, Tri b) {
  if ((a.known && a.value) || (b.known && b.value)) return {true, true};
  if (a.known && b.known) return {true, false};
  return {false, false};
}

// Holds references only, so the generator and the columns must outlive it. The text in sql is
// complete once the outermost build returns, and it must start out empty.
struct RandomTree {
  std::mt19937_64& rng;
  const std::vector<std::vector<std::optional<int64_t>>>& cols;
  std::string sql;

  // Builds the SQL and returns the reference answer for every row.
  std::vector<Tri> build(int depth) {
    const size_t n = cols[0].size();
    std::vector<Tri> out(n);
    // Kinds 0 to 2 are AND, OR and NOT; 3 to 6 are leaves: two comparison forms, BETWEEN and IN.
    // At depth 0 only leaves are drawn, which ends the recursion.
    const int kind = depth <= 0 ? 3 + int(rng() % 4) : int(rng() % 7);
    if (kind == 0 || kind == 1) {
      // The recursive calls write into the same sql member, so the text so far is set aside and
      // the member cleared before each child. The parentheses added below keep the grouping of the
      // tree whatever the operator precedence.
      std::string save = sql;
      sql.clear();
      auto l = build(depth - 1);
      std::string ls = sql;
      sql.clear();
      auto r = build(depth - 1);
      std::string rs = sql;
      sql = save + "(" + ls + (kind == 0 ? " AND " : " OR ") + rs + ")";
      for (size_t i = 0; i < n; ++i) out[i] = kind == 0 ? t_and(l[i], r[i]) : t_or(l[i], r[i]);
      return out;
    }
    if (kind == 2) {
      std::string save = sql;
      sql.clear();
      auto a = build(depth - 1);
      sql = save + "NOT (" + sql + ")";
      for (size_t i = 0; i < n; ++i) out[i] = t_not(a[i]);
      return out;
    }
    const size_t c = rng() % cols.size();
    const std::string name = "c" + std::to_string(c);
    // Drawn from -20 to 20, the range of the column values, so equality and the range ends are
    // really hit.
    const int64_t k = int64_t(rng() % 41) - 20;
    if (kind == 3 || kind == 4) {
      static const char* kSym[] = {"=", "!=", "<", "<=", ">", ">="};
      const int op = int(rng() % 6);
      const bool mirrored = kind == 4;
      sql += mirrored ? std::to_string(k) + " " + kSym[op] + " " + name : name + " " + kSym[op] + " " + std::to_string(k);
      for (size_t i = 0; i < n; ++i) {
        auto v = cols[c][i];
        if (!v) { out[i] = {false, false}; continue; }
        // In the mirrored form the constant is the left operand: "5 < c0" compares a = 5 with b =
        // the row's value.
        const int64_t a = mirrored ? k : *v, b = mirrored ? *v : k;
        const bool r = op == 0 ? a == b : op == 1 ? a != b : op == 2 ? a < b : op == 3 ? a <= b : op == 4 ? a > b : a >= b;
        out[i] = {true, r};
      }
      return out;
    }
    if (kind == 5) {
      sql += name + " BETWEEN " + std::to_string(k) + " AND " + std::to_string(k + 10);
      for (size_t i = 0; i < n; ++i) {
        auto v = cols[c][i];
        out[i] = v ? Tri{true, *v >= k && *v <= k + 10} : Tri{false, false};
      }
      return out;
    }
    // IN lists take non-negative numbers (the grammar has no signed list items).
    const int64_t m = k + 20;
    // With k = 5, m is 25 and the list is (12, 25). With k = -20 it is (0, 0), so duplicate items
    // occur as well.
    sql += name + " IN (" + std::to_string(m / 2) + ", " + std::to_string(m) + ")";
    for (size_t i = 0; i < n; ++i) {
      auto v = cols[c][i];
      out[i] = v ? Tri{true, *v == m / 2 || *v == m} : Tri{false, false};
    }
    return out;
  }
};

TEST(PredicateDifferential, RandomTreesMatchTheReference) {
  std::mt19937_64 rng(42);
  // c0 has no NULLs and more rows than the compiled-filter threshold.
  const size_t n = size_t(kCompiledFilterMinRows) + 7;
  std::vector<std::vector<std::optional<int64_t>>> cols(3, std::vector<std::optional<int64_t>>(n));
  for (size_t i = 0; i < n; ++i) {
    cols[0][i] = int64_t(rng() % 41) - 20;
    // About one row in five is NULL in c1 and about one in two in c2, so ANDs and ORs often meet a
    // NULL on one or both sides.
    cols[1][i] = rng() % 5 == 0 ? std::nullopt : std::optional<int64_t>(int64_t(rng() % 41) - 20);
    cols[2][i] = rng() % 2 == 0 ? std::nullopt : std::optional<int64_t>(int64_t(rng() % 41) - 20);
  }
  auto batch = testing::plain_and_dictionary(
                   {{"c0", testing::int64s(cols[0])}, {"c1", testing::int64s(cols[1])}, {"c2", testing::int64s(cols[2])}})
                   .first;
  for (int trial = 0; trial < 60; ++trial) {
    RandomTree tree{rng, cols, ""};
    auto want = tree.build(1 + int(rng() % 4));
    auto got = evaluate_predicate(*batch, testing::parse_expr(tree.sql));
    ASSERT_TRUE(got.ok()) << tree.sql << ": " << got.error().message;
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool known = (*got)->IsValid(int64_t(i));
      // The value is compared only where the result is known, since the value slot beneath a NULL
      // carries no answer.
      if (known != want[i].known || (known && (*got)->Value(int64_t(i)) != want[i].value)) ++bad;
    }
    EXPECT_EQ(bad, 0u) << tree.sql;
    auto filtered = filter_batch(batch, testing::parse_expr(tree.sql));
    ASSERT_TRUE(filtered.ok());
    size_t kept = 0;
    // A WHERE filter keeps a row only if the predicate is known and true; NULL drops the row just
    // as false does.
    for (const auto& t : want) kept += t.known && t.value;
    EXPECT_EQ(size_t((*filtered)->num_rows()), kept) << tree.sql;
  }
}

}  // namespace
}  // namespace zarn::query

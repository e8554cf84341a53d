// Window partitions by value and the ranking functions over them.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <cmath>

#include "query/executor/window/partitions.h"
#include "query/executor/window/window_values.h"
#include "query/executor/array_builder.h"

namespace zarn::query {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

using testing::build;

sql::OrderByClause key(std::string name, bool descending = false) {
  sql::OrderByClause o;
  o.column = std::move(name);
  o.descending = descending;
  return o;
}

// Partitions on a timestamp (NULL its own partition, not 0), ordered by a
// date descending (NULL first).
std::shared_ptr<arrow::RecordBatch> sample() {
  auto ts = build<arrow::TimestampBuilder, int64_t>(arrow::timestamp(arrow::TimeUnit::MICRO),
                                                    {7, std::nullopt, 7, 0, 7, std::nullopt});
  auto day = build<arrow::Date32Builder, int32_t>(arrow::date32(), {10, 3, std::nullopt, 4, 20, 1});
  return arrow::RecordBatch::Make(
      arrow::schema({arrow::field("ts", ts->type()), arrow::field("day", day->type())}), 6, {ts, day});
}

std::vector<std::vector<int64_t>> partitions_of(const Partitioning& p) {
  std::vector<std::vector<int64_t>> out;
  for (size_t k = 0; k < p.count(); ++k) out.emplace_back(p.partition(k).begin(), p.partition(k).end());
  return out;
}

TEST(WindowPartitions, GroupByValueAndSortStably) {
  auto p = partition_rows(sample(), {"ts", "missing"}, {key("day", true)});
  ASSERT_TRUE(p.ok());
  std::vector<std::vector<int64_t>> want = {{2, 4, 0}, {1, 5}, {3}};
  EXPECT_EQ(partitions_of(*p), want);
  EXPECT_FALSE(p->peers(4, 0));
  EXPECT_TRUE(p->peers(2, 2));
}

// Floats in window order: NaN after every number, -0.0 a peer of 0.0, NULL
// last ascending and first descending; ties keep input order.
TEST(WindowPartitions, FloatOrderIsStrictWeak) {
  const double nan = std::nan("");
  auto x = build<arrow::DoubleBuilder, double>(arrow::float64(),
                                               {nan, 1.0, std::nullopt, -0.0, -INFINITY, 0.0, INFINITY, nan, -2.5});
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", x->type())}), 9, {x});
  struct Case {
    bool descending;
    std::vector<int64_t> want;
  };
  for (const auto& c : {Case{false, {4, 8, 3, 5, 1, 6, 0, 7, 2}}, Case{true, {2, 0, 7, 6, 1, 3, 5, 8, 4}}}) {
    auto p = partition_rows(batch, {}, {key("x", c.descending)});
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->count(), 1u);
    EXPECT_EQ(partitions_of(*p)[0], c.want) << c.descending;
    EXPECT_TRUE(p->peers(3, 5));
    EXPECT_TRUE(p->peers(0, 7));
    EXPECT_FALSE(p->peers(6, 0));
  }
}

// Partitions of every size, sorted on the pool (one large partition in
// pieces, many small ones a task each), against one stable sort of the
// rows by (partition, key); with a bound each partition keeps its first
// rows of that order.
TEST(WindowPartitions, LargeAndManyPartitionsMatchOneStableSort) {
  for (int64_t groups : {1, 3, 5000}) {
    const int64_t n = 300000;
    std::vector<std::optional<int64_t>> g(n), v(n);
    uint64_t state = 7;
    for (int64_t r = 0; r < n; ++r) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      g[r] = static_cast<int64_t>((state >> 33) % static_cast<uint64_t>(groups));
      const int64_t value = static_cast<int64_t>((state >> 20) % 1000) - 500;
      v[r] = value % 97 == 0 ? std::nullopt : std::optional<int64_t>(value);
    }
    auto ga = build<arrow::Int64Builder, int64_t>(arrow::int64(), g);
    auto va = build<arrow::Int64Builder, int64_t>(arrow::int64(), v);
    auto batch = arrow::RecordBatch::Make(
        arrow::schema({arrow::field("g", arrow::int64()), arrow::field("v", arrow::int64())}), n, {ga, va});
    // Reference: rows of each group in input order of first appearance,
    // stably sorted by v descending (NULL first).
    std::vector<int64_t> first_seen(static_cast<size_t>(groups), -1);
    std::vector<std::vector<int64_t>> want;
    for (int64_t r = 0; r < n; ++r) {
      int64_t& slot = first_seen[static_cast<size_t>(*g[r])];
      if (slot < 0) {
        slot = static_cast<int64_t>(want.size());
        want.emplace_back();
      }
      want[static_cast<size_t>(slot)].push_back(r);
    }
    for (auto& part : want)
      std::stable_sort(part.begin(), part.end(), [&](int64_t a, int64_t b) {
        if (!v[a] || !v[b]) return !v[a] && v[b];
        return *v[a] > *v[b];
      });
    auto p = partition_rows(batch, {"g"}, {key("v", true)});
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(partitions_of(*p), want) << groups;
    for (uint64_t first : {0, 1, 3}) {
      auto top = partition_rows(batch, {"g"}, {key("v", true)}, first);
      ASSERT_TRUE(top.ok());
      auto cut = want;
      for (auto& part : cut) part.resize(std::min<size_t>(part.size(), first));
      EXPECT_EQ(partitions_of(*top), cut) << groups << " first " << first;
    }
  }
}

std::vector<std::optional<double>> values_of(const ArrayPtr& a) {
  std::vector<std::optional<double>> out;
  for (int64_t r = 0; r < a->length(); ++r) {
    if (a->IsNull(r)) out.push_back(std::nullopt);
    else if (a->type_id() == arrow::Type::DOUBLE) out.push_back(static_cast<const arrow::DoubleArray&>(*a).Value(r));
    else out.push_back(static_cast<double>(static_cast<const arrow::Int64Array&>(*a).Value(r)));
  }
  return out;
}

TEST(WindowValues, RankingFunctionsFollowPeers) {
  auto x = build<arrow::Int32Builder, int32_t>(arrow::int32(), {20, 10, 30, 20});
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", x->type())}), 4, {x});
  auto p = partition_rows(batch, {}, {key("x")});
  ASSERT_TRUE(p.ok());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::optional<double>> want;  // by input row
  };
  const Case cases[] = {
      {"ROW_NUMBER", {}, {2, 1, 4, 3}},
      {"RANK", {}, {2, 1, 4, 2}},
      {"DENSE_RANK", {}, {2, 1, 3, 2}},
      {"PERCENT_RANK", {}, {1.0 / 3, 0, 1, 1.0 / 3}},
      {"CUME_DIST", {}, {0.75, 0.25, 1, 0.75}},
      {"NTILE", {"Int64(3)"}, {1, 1, 3, 2}},
      {"LAG", {"x", "Int64(2)"}, {std::nullopt, std::nullopt, 20, 10}},
      {"LEAD", {"x"}, {20, 20, std::nullopt, 30}},
      {"RUNNING_SUM", {"x"}, {30, 10, 80, 50}},
      // The default frame with ORDER BY ends at the last peer.
      {"SUM", {"x"}, {50, 10, 80, 50}},
      {"MAX", {"x"}, {20, 10, 30, 20}},
      {"COUNT", {"x"}, {3, 1, 4, 3}},
      {"LAST_VALUE", {"x"}, {20, 10, 30, 20}},
      {"NTH_VALUE", {"x", "5"}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto v = window_values(WindowCall{c.name, c.args, true}, *p, *batch);
    ASSERT_TRUE(v.ok()) << c.name;
    EXPECT_EQ(values_of(*v), c.want) << c.name;
  }
}

// RANGE 1 PRECEDING over float keys: infinity is its own neighbourhood,
// NaN (above every number) only its NaN peers', a NULL key its NULL peers';
// MIN passes over NaN.
TEST(WindowValues, RangeOffsetsOverFloatKeys) {
  auto x = build<arrow::DoubleBuilder, double>(arrow::float64(),
                                               {1.0, std::nan(""), 2.0, INFINITY, std::nullopt, 2.5});
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("x", x->type())}), 6, {x});
  using B = sql::WindowFrameBound;
  sql::WindowFrame frame;
  frame.rows = false;
  frame.start = B{B::Preceding{1}};
  frame.end = B{B::CurrentRow{}};
  for (bool descending : {false, true}) {
    auto p = partition_rows(batch, {}, {key("x", descending)});
    ASSERT_TRUE(p.ok());
    // Descending, 1 PRECEDING reaches the larger keys.
    const std::vector<std::optional<double>> count = descending ? std::vector<std::optional<double>>{2, 1, 2, 1, 1, 1}
                                                                : std::vector<std::optional<double>>{1, 1, 2, 1, 1, 2};
    const std::vector<std::optional<double>> least =
        descending ? std::vector<std::optional<double>>{1, std::nullopt, 2, INFINITY, std::nullopt, 2.5}
                   : std::vector<std::optional<double>>{1, std::nullopt, 1, INFINITY, std::nullopt, 2};
    auto c = window_values(WindowCall{"COUNT", {}, true, frame}, *p, *batch);
    auto m = window_values(WindowCall{"MIN", {"x"}, true, frame}, *p, *batch);
    ASSERT_TRUE(c.ok() && m.ok());
    EXPECT_EQ(values_of(*c), count) << descending;
    EXPECT_EQ(values_of(*m), least) << descending;
  }
}

}  // namespace
}  // namespace zarn::query

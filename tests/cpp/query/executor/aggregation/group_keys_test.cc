#include "query/executor/aggregation/group_keys.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <random>
#include <set>

#include "common/arrow_support.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/executor/array_builder.h"

namespace zarn::query {
namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

using testing::build;

ArrayPtr cast(const ArrayPtr& a, std::shared_ptr<arrow::DataType> to) {
  EXPECT_TRUE(ensure_arrow_compute().ok());
  auto r = arrow::compute::Cast(*a, to);
  EXPECT_TRUE(r.ok()) << r.status().ToString();
  return *r;
}

std::vector<uint32_t> groups_of(const std::vector<ArrayPtr>& keys, GroupRoute route = GroupRoute::General) {
  auto g = assign_groups(keys, keys.empty() ? 0 : keys[0]->length(), route);
  EXPECT_TRUE(g.ok());
  return g->group_of_row;
}

// The typed integer route numbers groups exactly as the general one, for
// every integer-like kind, with NULLs, negatives and values above 2^53.
TEST(GroupKeys, IntegerRouteMatchesTheGeneralRoad) {
  std::mt19937_64 rng(3);
  std::vector<std::optional<int64_t>> values;
  const int64_t big = (int64_t{1} << 53) + 1;
  for (int i = 0; i < 5000; ++i) {
    int pick = static_cast<int>(rng() % 10);
    if (pick == 0) values.push_back(std::nullopt);
    else if (pick == 1) values.push_back(big + static_cast<int64_t>(rng() % 3));  // doubles would merge these
    else values.push_back(static_cast<int64_t>(rng() % 200) - 100);
  }
  auto int64s = make_int64_array(values);
  for (const auto& type : {arrow::int64(), arrow::int32(), arrow::date32(), arrow::timestamp(arrow::TimeUnit::MICRO)}) {
    auto small = values;
    for (auto& v : small)
      if (v && *v > 1000) *v = *v % 97;  // fits 32 bits
    ArrayPtr key = int64s;
    if (type->id() == arrow::Type::INT32 || type->id() == arrow::Type::DATE32)
      key = cast(cast(make_int64_array(small), arrow::int32()), type);
    else if (!type->Equals(arrow::int64()))
      key = cast(int64s, type);
    auto fast = assign_groups({key}, key->length(), GroupRoute::Auto);
    auto general = assign_groups({key}, key->length(), GroupRoute::General);
    ASSERT_TRUE(fast.ok() && general.ok());
    EXPECT_EQ(fast->group_of_row, general->group_of_row) << type->ToString();
    EXPECT_EQ(fast->first_row, general->first_row) << type->ToString();
  }
  auto g = assign_groups({int64s}, int64s->length());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->count(), 1u + 3u + 200u);  // NULL, the three big values, -100..99
}

// Random keys of every kind, one to four at a time: the typed routes (text
// keys, narrow integer ranges through a direct table, combined codes of
// several keys) number the groups exactly as the general road does.
TEST(GroupKeys, TypedRoutesMatchTheGeneralRoadOnRandomKeys) {
  std::mt19937_64 rng(17);
  const int64_t n = 3000;
  auto pick = [&](int of) { return static_cast<int>(rng() % of); };
  std::vector<std::optional<int64_t>> narrow, wide;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<std::string>> texts;
  for (int64_t i = 0; i < n; ++i) {
    narrow.push_back(pick(9) == 0 ? std::nullopt : std::optional<int64_t>(pick(5) - 2));
    wide.push_back(pick(9) == 0 ? std::nullopt : std::optional<int64_t>((int64_t{1} << 60) * (pick(3) - 1) + pick(4)));
    floats.push_back(pick(9) == 0 ? std::nullopt : std::optional<double>(pick(3) == 0 ? -0.0 : pick(3) * 0.5));
    static const char* words[] = {"item7", "item007", "", "item70", "x"};
    texts.push_back(pick(9) == 0 ? std::nullopt : std::optional<std::string>(words[pick(5)]));
  }
  std::vector<ArrayPtr> columns = {make_int64_array(narrow), make_int64_array(wide), make_float64_array(floats),
                                   make_string_array(texts),
                                   cast(make_string_array(texts), arrow::dictionary(arrow::int32(), arrow::utf8())),
                                   cast(make_int64_array(narrow), arrow::boolean())};
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<ArrayPtr> keys;
    const int count = 1 + pick(4);
    for (int k = 0; k < count; ++k) keys.push_back(columns[pick(static_cast<int>(columns.size()))]);
    auto fast = assign_groups(keys, n, GroupRoute::Auto);
    auto general = assign_groups(keys, n, GroupRoute::General);
    ASSERT_TRUE(fast.ok() && general.ok());
    ASSERT_EQ(fast->group_of_row, general->group_of_row) << "trial " << trial;
    ASSERT_EQ(fast->first_row, general->first_row) << "trial " << trial;
  }
}

// Keys of many values each, whose counts multiply past 64 bits, with
// repeated tuples, NULLs and a text that the other keys decide: numbered as
// the general road numbers.
TEST(GroupKeys, KeysWhoseValueCountsMultiplyPast64BitsMatchTheGeneralRoad) {
  std::mt19937_64 rng(29);
  const int64_t n = 40000;
  std::vector<std::optional<int64_t>> a, b, c, d;
  std::vector<std::optional<std::string>> t;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t base = static_cast<int64_t>(rng() % 15000);  // each value on about three rows
    a.push_back(base % 997 == 0 ? std::nullopt : std::optional<int64_t>(base));
    b.push_back(base * 7 + static_cast<int64_t>(rng() % 2));
    c.push_back((base * 13) % 12000);
    d.push_back(rng() % 50 == 0 ? std::nullopt : std::optional<int64_t>(base * 3));
    t.push_back(base % 5 == 0 ? std::nullopt : std::optional<std::string>("name" + std::to_string(base % 9000)));
  }
  a[n - 1] = a[0], b[n - 1] = b[0], c[n - 1] = c[0], d[n - 1] = d[0], t[n - 1] = t[0];
  // The text is one value per group of the other keys, or, once the last
  // row's differs, splits the first row's group.
  for (bool split : {false, true}) {
    if (split) t[n - 1] = "other";
    const std::vector<ArrayPtr> keys = {make_int64_array(a), make_string_array(t), make_int64_array(b),
                                        make_int64_array(c), make_int64_array(d)};
    auto fast = assign_groups(keys, n, GroupRoute::Auto);
    auto general = assign_groups(keys, n, GroupRoute::General);
    ASSERT_TRUE(fast.ok() && general.ok());
    ASSERT_EQ(fast->group_of_row, general->group_of_row);
    ASSERT_EQ(fast->first_row, general->first_row);
    ASSERT_LT(fast->count(), static_cast<size_t>(n));  // some tuples repeat
  }
}

TEST(GroupKeys, KeysAreComparedByValueAndNullIsItsOwnGroup) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<ArrayPtr> keys;
    std::vector<uint32_t> want;
  };
  auto bools = build<arrow::BooleanBuilder, bool>(arrow::boolean(), {false, std::nullopt, true, false, std::nullopt});
  auto texts = make_string_array({"item7", "item007", std::nullopt, "", "item7"});
  auto uints = build<arrow::UInt64Builder, uint64_t>(arrow::uint64(), {UINT64_MAX, 0, std::nullopt, UINT64_MAX - 1, 0});
  std::vector<Case> cases = {
      {"floats: -0 is 0, NaNs are one value, NULL apart", {make_float64_array({0.0, -0.0, nan, std::nullopt, -nan})},
       {0, 0, 1, 2, 1}},
      {"float32", {cast(make_float64_array({1.5, std::nullopt, 1.5, 0.0}), arrow::float32())}, {0, 1, 0, 2}},
      {"booleans: false, NULL, true", {bools}, {0, 1, 2, 0, 1}},
      {"texts by bytes, empty text is not NULL", {texts}, {0, 1, 2, 3, 0}},
      {"dictionary keys by the text they stand for", {cast(texts, arrow::dictionary(arrow::int32(), arrow::utf8()))},
       {0, 1, 2, 3, 0}},
      {"unsigned above the signed range", {uints}, {0, 1, 2, 3, 1}},
      {"two keys", {bools, texts}, {0, 1, 2, 3, 4}},
      {"NULL key beside equal keys", {make_int64_array({0, std::nullopt, 0, 0}), make_string_array({"", "", std::nullopt, ""})},
       {0, 1, 2, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groups_of(c.keys), c.want) << c.what;
    EXPECT_EQ(groups_of(c.keys, GroupRoute::Auto), c.want) << c.what;
  }
}

// Many distinct multi-key rows: every distinct value pair is one group,
// however the hashes of their cells fall.
TEST(GroupKeys, ManyKeysGrowTheTableWithoutMergingGroups) {
  std::vector<std::optional<int64_t>> a, b;
  for (int64_t i = 0; i < 20000; ++i) {
    a.push_back(i % 500);
    b.push_back(i % 40 == 0 ? std::nullopt : std::optional<int64_t>(i % 7));
  }
  auto g = assign_groups({make_int64_array(a), make_int64_array(b)}, 20000);
  ASSERT_TRUE(g.ok());
  std::set<std::pair<int64_t, int64_t>> distinct;
  for (int64_t i = 0; i < 20000; ++i) distinct.insert({*a[i], b[i] ? *b[i] : -1});
  EXPECT_EQ(g->count(), distinct.size());
  for (int64_t i = 0; i < 20000; ++i) {
    int64_t f = g->first_row[g->group_of_row[i]];
    EXPECT_EQ(a[f], a[i]);
    EXPECT_EQ(b[f], b[i]);
  }
}

// Enough rows that grouping is shared out over threads: every route still
// numbers the groups in first-row order, keeps NULL apart, and tells
// near-equal keys apart; checked against a numbering by an ordered map of
// the key tuples.
TEST(GroupKeys, ManyRowsAreNumberedInFirstRowOrderOnEveryRoute) {
  std::mt19937_64 rng(29);
  const int64_t n = 400000;
  auto pick = [&](uint64_t of) { return static_cast<int64_t>(rng() % of); };
  std::vector<std::optional<int64_t>> sparse, narrow, dense;
  std::vector<std::optional<double>> floats;
  std::vector<std::optional<std::string>> texts;
  for (int64_t i = 0; i < n; ++i) {
    sparse.push_back(pick(50) == 0 ? std::nullopt : std::optional<int64_t>(pick(150000) * 7919 - (int64_t{1} << 40)));
    narrow.push_back(pick(20) == 0 ? std::nullopt : std::optional<int64_t>(pick(12)));
    dense.push_back(pick(90000) + 3000);  // no NULL, a range below the rows: a table over it
    const int64_t f = pick(40);
    floats.push_back(f == 0 ? std::nullopt : std::optional<double>(f == 1 ? -0.0 : f == 2 ? std::nan("") : f * 0.25));
    const int64_t t = pick(60000);
    texts.push_back(t == 0 ? std::nullopt
                           : std::optional<std::string>((t % 2 ? "item" : "item00") + std::to_string(t / 2)));
  }
  // A key tuple as bytes: NULL, -0.0 and NaN spelled as the grouping sees them.
  auto cell = [](std::string& out, const auto& v) {
    if (!v) { out += "N|"; return; }
    using V = std::decay_t<decltype(*v)>;
    if constexpr (std::is_same_v<V, double>) out += std::isnan(*v) ? "nan" : std::to_string(*v == 0 ? 0.0 : *v);
    else if constexpr (std::is_same_v<V, std::string>) out += "s" + std::to_string(v->size()) + ":" + *v;
    else out += std::to_string(*v);
    out += "|";
  };
  struct Case {
    const char* what;
    std::vector<ArrayPtr> keys;
    std::function<void(std::string&, int64_t)> tuple;
  };
  std::vector<Case> cases = {
      {"sparse integers", {make_int64_array(sparse)}, [&](std::string& o, int64_t r) { cell(o, sparse[r]); }},
      {"dense integers", {make_int64_array(dense)}, [&](std::string& o, int64_t r) { cell(o, dense[r]); }},
      {"texts", {make_string_array(texts)}, [&](std::string& o, int64_t r) { cell(o, texts[r]); }},
      {"floats", {make_float64_array(floats)}, [&](std::string& o, int64_t r) { cell(o, floats[r]); }},
      {"integer and text", {make_int64_array(narrow), make_string_array(texts)},
       [&](std::string& o, int64_t r) { cell(o, narrow[r]); cell(o, texts[r]); }},
      {"three keys", {make_int64_array(sparse), make_float64_array(floats), make_int64_array(narrow)},
       [&](std::string& o, int64_t r) { cell(o, sparse[r]); cell(o, floats[r]); cell(o, narrow[r]); }},
  };
  for (const auto& c : cases) {
    std::map<std::string, uint32_t> seen;
    std::vector<uint32_t> want(n);
    std::vector<int64_t> firsts;
    std::string key;
    for (int64_t r = 0; r < n; ++r) {
      key.clear();
      c.tuple(key, r);
      auto [it, fresh] = seen.emplace(key, static_cast<uint32_t>(firsts.size()));
      if (fresh) firsts.push_back(r);
      want[r] = it->second;
    }
    for (GroupRoute route : {GroupRoute::Auto, GroupRoute::General}) {
      auto g = assign_groups(c.keys, n, route);
      ASSERT_TRUE(g.ok()) << c.what;
      EXPECT_EQ(g->first_row, firsts) << c.what;
      EXPECT_TRUE(g->group_of_row == want) << c.what;
    }
  }
}

// Integer keys whose values come in stretches of rows (as the order keys of
// lines joined in the lines' order), alone and beside keys they decide or
// do not: numbered without a table, exactly as the general road numbers
// them, and keys that only look ordered (a value back after others, a
// fall across the sign, a NULL) still grouped by value.
TEST(GroupKeys, KeysInStretchesOfRowsMatchTheGeneralRoad) {
  for (const int64_t n : {int64_t{1000}, int64_t{300000}}) {  // serial and shared out over threads
    std::vector<std::optional<int64_t>> rising, falling, across_zero, comes_back, with_null, coarse, sevens;
    std::vector<std::optional<std::string>> decided, split;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t order = i / 4;  // each value on four rows
      rising.push_back(order * 3);
      falling.push_back(n - order);
      across_zero.push_back(order - n / 8);  // negative words are above positive ones unsigned
      comes_back.push_back(i + 1 == n ? 0 : order);
      with_null.push_back(i == n / 2 ? std::nullopt : std::optional<int64_t>(order));
      coarse.push_back((order * 7919) % 97);
      sevens.push_back(i / 7);  // stretches across the slices numbered apart
      decided.push_back("customer" + std::to_string((order * 7919) % 97));
      split.push_back(i % 8 == 3 ? "odd" : "even");
    }
    auto ints = [](const std::vector<std::optional<int64_t>>& v) { return make_int64_array(v); };
    struct Case {
      const char* what;
      std::vector<ArrayPtr> keys;
    };
    const std::vector<Case> cases = {
        {"rising alone", {ints(rising)}},
        {"seven rows a value", {ints(sevens)}},
        {"falling alone", {ints(falling)}},
        {"across zero", {ints(across_zero)}},
        {"as 32-bit dates", {cast(cast(ints(across_zero), arrow::int32()), arrow::date32())}},
        {"a value back at the end", {ints(comes_back)}},
        {"a NULL among them", {ints(with_null)}},
        {"after a coarser key, with texts it decides", {ints(coarse), make_string_array(decided), ints(rising)}},
        {"with a text it does not decide", {make_string_array(split), ints(falling), ints(coarse)}},
        {"two keys in stretches", {ints(across_zero), ints(rising)}},
        {"one back at the end beside one in stretches", {ints(comes_back), ints(rising)}},
    };
    for (const auto& c : cases) {
      auto fast = assign_groups(c.keys, n, GroupRoute::Auto);
      auto general = assign_groups(c.keys, n, GroupRoute::General);
      ASSERT_TRUE(fast.ok() && general.ok()) << c.what;
      EXPECT_EQ(fast->first_row, general->first_row) << c.what << " over " << n;
      EXPECT_TRUE(fast->group_of_row == general->group_of_row) << c.what << " over " << n;
      // Groups said to be in stretches are: no row's group above the next row's.
      if (fast->in_runs)
        EXPECT_TRUE(std::is_sorted(fast->group_of_row.begin(), fast->group_of_row.end())) << c.what << " over " << n;
    }
    // The last row's 0 joins the first row's group; the NULL is a group of its own.
    EXPECT_EQ(assign_groups({ints(comes_back)}, n)->group_of_row[n - 1], 0u);
    EXPECT_EQ(assign_groups({ints(with_null)}, n)->count(), static_cast<size_t>((n + 3) / 4 + 1));
  }
}

TEST(GroupKeys, NoKeysIsOneGroupOfEveryRow) {
  auto g = assign_groups({}, 3);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->group_of_row, (std::vector<uint32_t>{0, 0, 0}));
  EXPECT_EQ(g->count(), 1u);
  EXPECT_EQ(assign_groups({}, 0)->count(), 0u);
}

}  // namespace
}  // namespace zarn::query

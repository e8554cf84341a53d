#include "query/executor/joins/sources/filtered_source.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cmath>
#include <random>
#include <set>

namespace zarn::query::joins {
namespace {

std::shared_ptr<arrow::Array> int64s(const std::vector<std::optional<int64_t>>& v) {
  arrow::Int64Builder b;
  for (const auto& x : v) EXPECT_TRUE((x ? b.Append(*x) : b.AppendNull()).ok());
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(b.Finish(&out).ok());
  return out;
}

// Keys of a narrow range (held as a bitmap too) and of a wide one (hashed
// only), with NULLs and repeats: a value is held exactly when it is one of
// the keys, by either test; NULL is never held.
TEST(KeySet, HoldsExactlyTheKeysGiven) {
  std::mt19937_64 rng(3);
  struct Case {
    int64_t low, span;
    bool bitmap;
  };
  const Case cases[] = {{-500, 2000, true},
                        {1'000'000, 150'000, true},
                        {0, 1 << 20, true},
                        {0, 1 << 26, true},
                        {0, 1 << 27, false},
                        {-(int64_t{1} << 40), int64_t{1} << 41, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.low);
    std::vector<std::optional<int64_t>> keys;
    std::set<int64_t> held;
    for (int i = 0; i < 3000; ++i) {
      if (i % 17 == 0) {
        keys.push_back(std::nullopt);
        continue;
      }
      const int64_t v = c.low + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.span));
      keys.push_back(v);
      held.insert(v);
    }
    keys.push_back(c.low);  // the range's ends
    keys.push_back(c.low + c.span - 1);
    held.insert(c.low);
    held.insert(c.low + c.span - 1);
    auto set = KeySet::of("k", int64s(keys));
    ASSERT_TRUE(set.ok());
    const KeySet& s = *set.value();
    EXPECT_EQ(s.has_bitmap(), c.bitmap);
    std::vector<std::optional<int64_t>> probes{std::nullopt, c.low - 1, c.low + c.span, INT64_MIN, INT64_MAX};
    for (int i = 0; i < 5000; ++i) probes.push_back(c.low + static_cast<int64_t>(rng() % static_cast<uint64_t>(c.span)));
    for (int64_t v : held) probes.push_back(v);
    auto cells = KeyCells::make(int64s(probes));
    ASSERT_TRUE(cells.ok());
    for (size_t r = 0; r < probes.size(); ++r) {
      const bool want = probes[r] && held.count(*probes[r]);
      ASSERT_EQ(s.contains(*cells, static_cast<int64_t>(r)), want) << r;
      if (s.has_bitmap() && probes[r]) ASSERT_EQ(s.holds_integer(*probes[r]), want) << *probes[r];
    }
    if (s.has_bitmap()) {
      // The batch test over every row and over chosen rows keeps, in
      // order, exactly the held values: those just outside the range
      // (whose lowest key sets bit 0) and the extremes are refused.
      std::vector<int64_t> values;
      for (const auto& p : probes)
        if (p) values.push_back(*p);
      std::vector<uint32_t> chosen;
      for (uint32_t r = 0; r < values.size(); r += 3) chosen.push_back(r);
      chosen.push_back(static_cast<uint32_t>(values.size() - 1));
      std::vector<uint32_t> all(values.size());
      for (uint32_t r = 0; r < values.size(); ++r) all[r] = r;
      for (const auto* rows : {&all, &chosen}) {
        std::vector<uint32_t> want_rows;
        for (uint32_t r : *rows)
          if (held.count(values[r])) want_rows.push_back(r);
        std::vector<uint32_t> kept(rows->size());
        kept.resize(s.keep_integers(values.data(), rows == &all ? nullptr : rows->data(), rows->size(), kept.data()));
        ASSERT_EQ(kept, want_rows);
      }
    }
    // Float probes, whole and not (a set with a bitmap builds its hash
    // table for them): a whole float is held as its integer is.
    arrow::DoubleBuilder floats;
    std::vector<bool> float_want;
    for (size_t r = 0; r < probes.size() && r < 600; ++r) {
      if (!probes[r] || *probes[r] == INT64_MIN || *probes[r] == INT64_MAX) continue;
      ASSERT_TRUE(floats.Append(static_cast<double>(*probes[r])).ok());
      float_want.push_back(held.count(*probes[r]) > 0);
      ASSERT_TRUE(floats.Append(static_cast<double>(*probes[r]) + 0.5).ok());
      float_want.push_back(false);
    }
    std::shared_ptr<arrow::Array> float_array;
    ASSERT_TRUE(floats.Finish(&float_array).ok());
    auto float_cells = KeyCells::make(float_array);
    ASSERT_TRUE(float_cells.ok());
    for (size_t r = 0; r < float_want.size(); ++r)
      ASSERT_EQ(s.contains(*float_cells, static_cast<int64_t>(r)), float_want[r]) << r;
  }
}

// A set held as a bitmap answers probes of other kinds by value too: whole
// doubles equal its integers, halves, NaN and NULL equal none.
TEST(KeySet, BitmapSetAnswersProbesOfOtherKinds) {
  auto set = KeySet::of("k", int64s({3, 5, std::nullopt, 9, 5}));
  ASSERT_TRUE(set.ok());
  ASSERT_TRUE(set.value()->has_bitmap());
  arrow::DoubleBuilder b;
  ASSERT_TRUE(b.AppendValues({3.0, 4.0, 5.5, 9.0, NAN, -0.0}).ok());
  ASSERT_TRUE(b.AppendNull().ok());
  auto cells = KeyCells::make(*b.Finish());
  ASSERT_TRUE(cells.ok());
  const bool want[] = {true, false, false, true, false, false, false};
  for (int64_t r = 0; r < cells->length(); ++r) EXPECT_EQ(set.value()->contains(*cells, r), want[r]) << r;
}

}  // namespace
}  // namespace zarn::query::joins

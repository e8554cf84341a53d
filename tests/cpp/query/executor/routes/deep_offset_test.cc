// The candidate rows of the deep OFFSET route: every row of the window of
// the full sort is a candidate, and the rows skipped before them are counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "query/executor/routes/deep_offset.h"

namespace zarn::query::routes {
namespace {

// The positions of the sorted window [offset, budget) by a stable sort.
std::vector<uint64_t> window_of_full_sort(const std::vector<int64_t>& keys, uint64_t budget, uint64_t offset) {
  std::vector<uint64_t> order(keys.size());
  for (uint64_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) { return keys[x] < keys[y]; });
  return {order.begin() + static_cast<int64_t>(offset), order.begin() + static_cast<int64_t>(budget)};
}

TEST(DeepOffsetCandidates, WindowLiesInsideTheCandidates) {
  struct Case {
    std::vector<int64_t> keys;
    uint64_t budget, offset;
    bool boundary_only;
    uint64_t rows_before;
  };
  std::vector<int64_t> blocks;  // 0 x 4, 1 x 4, 2 x 4 in rotation
  for (int i = 0; i < 12; ++i) blocks.push_back(i % 3);
  std::vector<int64_t> wide;  // a span past the counter array: the map road
  for (int i = 0; i < 12; ++i) wide.push_back((i % 3 - 1) * (int64_t{1} << 62));
  const std::vector<Case> cases{
      {blocks, 7, 5, true, 4},    // the window inside the block of 1
      {blocks, 10, 3, false, 0},  // across the blocks of 0, 1 and 2
      {blocks, 3, 0, true, 0},    // OFFSET 0: the first block only
      {blocks, 11, 8, true, 8},   // the last block
      {wide, 8, 4, true, 4},
      {wide, 9, 4, false, 4},
      {{INT64_MIN, INT64_MAX, 0, 0}, 3, 1, true, 1},
      {{INT64_MIN, INT64_MAX, 0, 0}, 3, 0, false, 0},
  };
  for (const Case& c : cases) {
    auto got = deep_offset_candidates(c.keys, c.budget, c.offset);
    ASSERT_TRUE(got) << c.budget << " " << c.offset;
    EXPECT_EQ(got->boundary_only, c.boundary_only);
    EXPECT_EQ(got->rows_before, c.rows_before);
    EXPECT_TRUE(std::is_sorted(got->positions.begin(), got->positions.end()));
    for (uint64_t p : window_of_full_sort(c.keys, c.budget, c.offset))
      EXPECT_TRUE(std::binary_search(got->positions.begin(), got->positions.end(), p)) << p;
    EXPECT_GE(got->positions.size(), c.budget - c.offset);
  }
}

TEST(DeepOffsetCandidates, DeclinesWhatItCannotCountOrNeedNotCut) {
  std::vector<int64_t> distinct;
  for (int64_t i = 0; i < 2000; ++i) distinct.push_back(i * 1000);  // span and distinct values too large
  EXPECT_FALSE(deep_offset_candidates(distinct, 10, 5));
  const std::vector<int64_t> few{1, 2, 3};
  EXPECT_FALSE(deep_offset_candidates(few, 0, 0));  // LIMIT 0
  EXPECT_FALSE(deep_offset_candidates(few, 4, 1));  // fewer rows than the budget
}

}  // namespace
}  // namespace zarn::query::routes

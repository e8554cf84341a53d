#include "kernels/groups/lane_float_sums.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace zarn::storage {
namespace {

// Rows listed by their counts, each way of listing a lane's pairs (values
// alone, places, groups), with and without a lane whose rows are listed
// nowhere: every other lane's sums equal a serial fold's bit for bit, the
// dropped lane adds nothing, and skipped rows count nowhere. Rows not a
// multiple of 64, and values whose sums depend on their order.
TEST(LaneFloatSums, CountedListingsAddEachLanesRowsInRowOrder) {
  struct Case {
    const char* name;
    size_t lanes, groups;
    bool low_bit_lanes;
    size_t dropped;  // LanePairs::kNoLane: none
  };
  constexpr size_t kNone = LanePairs::kNoLane;
  const std::vector<Case> cases = {
      {"a group a lane", 8, 6, true, kNone},
      {"a group a lane, one dropped", 8, 6, true, 3},
      {"the first lane dropped", 8, 8, true, 0},
      {"places", 4, 21, true, kNone},
      {"places, one lane dropped", 4, 21, true, 2},
      {"groups", 4, 21, false, kNone},
      {"groups, one lane dropped", 4, 21, false, 1},
  };
  const double tricky[] = {1e16, 1.0, -1e16, 0.1, 3.25, -7.5e-3, 2.0, -0.0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint64_t rows : {uint64_t{0}, uint64_t{63}, uint64_t{1037}}) {
      std::vector<uint32_t> group_of_row(rows);
      std::vector<double> values(rows);
      uint64_t state = 7 + rows;
      for (uint64_t r = 0; r < rows; ++r) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Mostly the dropped lane's rows, as a filtered dimension's are.
        const uint32_t g = static_cast<uint32_t>((state >> 33) % (c.groups + 3));
        group_of_row[r] = g < c.groups ? g : static_cast<uint32_t>(c.dropped == kNone ? 0 : c.dropped);
        values[r] = tricky[(state >> 20) % 8] * double(1 + r % 5);
      }
      auto lane_of = [&](uint32_t g) { return static_cast<size_t>(g % c.lanes); };
      auto skip = [](uint64_t r) { return r % 13 == 5; };
      std::vector<double> want(c.groups, 0.0);
      std::vector<uint32_t> counts(c.groups, 0);
      for (uint64_t r = 0; r < rows; ++r) {
        const uint32_t g = group_of_row[r];
        if (skip(r) || lane_of(g) == c.dropped) continue;
        want[g] += values[r];
        ++counts[g];
      }
      LanePairs pairs;
      pairs.low_bit_lanes = c.low_bit_lanes;
      pairs.fill_counted(
          c.lanes, c.groups, [&](size_t g) { return counts[g]; }, rows,
          [&](uint64_t r) { return group_of_row[r]; }, lane_of, [&](uint64_t r) { return values[r]; }, skip,
          c.dropped);
      std::vector<double> got(c.groups, 0.0);
      for (size_t l = 0; l < c.lanes; ++l) pairs.add_lane(l, [&](uint32_t g) -> double& { return got[g]; });
      for (size_t g = 0; g < c.groups; ++g)
        EXPECT_EQ(std::memcmp(&got[g], &want[g], sizeof(double)), 0) << "rows " << rows << " group " << g;
    }
  }
}

}  // namespace
}  // namespace zarn::storage

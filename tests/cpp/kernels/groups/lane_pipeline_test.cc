#include "kernels/groups/lane_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarn::storage {
namespace {

// Lane 0 marks each stretch, slowly; the other lanes must find it marked,
// and every lane must meet the stretches in order.
TEST(LanePipeline, TheFirstLaneLeadsTheOthersWhenAsked) {
  constexpr size_t kStretches = 400, kLanes = 4;
  std::unique_ptr<std::atomic<bool>[]> led(new std::atomic<bool>[kStretches]);
  for (size_t i = 0; i < kStretches; ++i) led[i].store(false);
  std::vector<size_t> next(kLanes, 0);
  std::atomic<size_t> ahead{0}, out_of_order{0};
  const bool whole = run_lane_pipeline(
      4, kStretches, kLanes, 3, [](size_t, size_t) { return true; },
      [&](size_t lane, size_t i) {
        if (next[lane]++ != i) out_of_order.fetch_add(1);
        if (lane == 0) {
          // A slow leader, which the other lanes would pass.
          volatile uint64_t spin = 0;
          for (int k = 0; k < 20000; ++k) spin = spin + 1;
          led[i].store(true);
        } else if (!led[i].load()) {
          ahead.fetch_add(1);
        }
      },
      [] { return false; }, /*first_lane_leads=*/true);
  EXPECT_TRUE(whole);
  EXPECT_EQ(ahead.load(), 0u);
  EXPECT_EQ(out_of_order.load(), 0u);
  for (size_t lane = 0; lane < kLanes; ++lane) EXPECT_EQ(next[lane], kStretches);
}

}  // namespace
}  // namespace zarn::storage

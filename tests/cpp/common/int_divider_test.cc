#include "common/int_divider.h"

#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(RemainderBy, EqualsTheDivisionInstructionOverEdgesAndRandomValues) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  const int64_t divisors[] = {1, 2, 3, 7, 10, 16, 1000, 32767, 32768, 65537, 1000000007, (int64_t{1} << 32) + 1,
                              (int64_t{1} << 62) - 1, int64_t{1} << 62, kMax - 1, kMax};
  std::mt19937_64 random(5);
  for (int64_t d : divisors) {
    const RemainderBy by(d);
    const int64_t edges[] = {0, 1, -1, d, -d, d - 1, 1 - d, d + 1, -d - 1, kMin, kMin + 1, kMax, kMax - 1,
                             kMax / d * d, kMin / d * d};
    for (int64_t v : edges) EXPECT_EQ(by.of(v), v % d) << v << " % " << d;
    for (int i = 0; i < 20000; ++i) {
      const int64_t v = static_cast<int64_t>(random()) >> (random() % 64);
      ASSERT_EQ(by.of(v), v % d) << v << " % " << d;
    }
  }
}

}  // namespace
}  // namespace zarn

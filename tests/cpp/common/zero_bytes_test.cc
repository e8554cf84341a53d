#include "common/zero_bytes.h"

#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ZeroBytes, OneSetByteAnywhereIsSeen) {
  for (size_t n = 0; n <= 200; ++n) {
    std::vector<uint8_t> bytes(n + 1, 0);
    // From an odd start, as bitmaps cut out of a larger one lie.
    const std::span<const uint8_t> run(bytes.data() + 1, n);
    EXPECT_TRUE(all_zero_bytes(run)) << n;
    for (size_t at = 0; at < n; ++at) {
      bytes[1 + at] = 0x80;
      EXPECT_FALSE(all_zero_bytes(run)) << n << " " << at;
      bytes[1 + at] = 0;
    }
  }
}

}  // namespace
}  // namespace zarn

/*
 * Compares RemainderBy, built once per divisor, with the plain % operator. The first test takes
 * single values over the signed 64-bit range, where the remainder has the sign of the value. The
 * second takes batches written as 16-bit results plus an offset, and also checks when small_into
 * must decline by returning false.
 */
#include "common/int_divider.h"

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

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
      // The right shift by 0 to 63 keeps the sign and varies the magnitude; unshifted values would
      // nearly all be huge and rarely fall below a small divisor.
      const int64_t v = static_cast<int64_t>(random()) >> (random() % 64);
      ASSERT_EQ(by.of(v), v % d) << v << " % " << d;
    }
  }
}

// Batches of every length around the vector width, in range and with one
// value past it (negative, 2^31, INT64_MIN) at the head, middle or tail.
TEST(RemainderBy, SmallBatchesEqualTheDivisionOrDecline) {
  constexpr int64_t kTop = (int64_t{1} << 31) - 1;
  std::mt19937_64 random(9);
  const int64_t divisors[] = {1, 2, 3, 7, 10, 64, 1000, 2047, 65535, 65536, 1000000007, kTop};
  for (int64_t d : divisors) {
    const RemainderBy by(d);
    // The largest result is d - 1 + offset: 65534 for d = 32768, which still fits 16 bits. Larger
    // divisors get no offset.
    const uint32_t offset = d <= 0x8000 ? static_cast<uint32_t>(d - 1) : 0;
    for (uint64_t count : {0, 1, 7, 8, 9, 15, 16, 17, 1000}) {
      std::vector<int64_t> values(count);
      for (uint64_t r = 0; r < count; ++r) {
        const int64_t edges[] = {0, kTop, kTop / d * d, d - 1, d, d + 1};
        values[r] = r < 6 ? edges[r] : static_cast<int64_t>(random() & kTop) >> (random() % 31);
      }
      std::vector<uint16_t> out(count);
      // Depends on the divisor and offset alone, so even an empty batch is declined for
      // 1000000007, while 65536 just fits with a top remainder of 65535.
      const bool fits = static_cast<uint64_t>(d) - 1 + offset <= 0xffff;
      ASSERT_EQ(by.small_into(values.data(), count, offset, out.data()), fits) << d;
      for (uint64_t r = 0; fits && r < count; ++r)
        ASSERT_EQ(out[r], static_cast<uint16_t>(values[r] % d + offset)) << values[r] << " % " << d;
      for (int64_t past : {int64_t{-1}, kTop + 1, std::numeric_limits<int64_t>::min()}) {
        for (uint64_t at : {uint64_t{0}, count / 2, count - 1}) {
          // With no values, count - 1 wraps around, so the loop must end before it is used as an
          // index.
          if (count == 0) break;
          std::vector<int64_t> wide = values;
          wide[at] = past;
          EXPECT_FALSE(by.small_into(wide.data(), count, offset, out.data())) << past << " at " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarn

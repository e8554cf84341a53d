/*
 * Checks kernels that test up to 64 eight-byte values against bounds and return one bit per value,
 * with bit i for value i. Expected masks come from plain comparisons, and the input is
 * deliberately misaligned. The whole word is compared, so bits at and above the count must be
 * zero.
 */
#include "common/range_bits.h"

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// Values one byte past an 8-byte boundary, as a mapped chunk may lie.
template <class V>
std::vector<uint8_t> unaligned(const std::vector<V>& values) {
  std::vector<uint8_t> bytes(1 + 8 * values.size());
  // An empty vector may have a null data pointer, which must not be passed to memcpy.
  if (!values.empty()) std::memcpy(bytes.data() + 1, values.data(), 8 * values.size());
  return bytes;
}

// The rule value by value for every count up to 64, over ranges built from
// the edge values themselves (empty ones included: low above high).
template <class V, class Kernel>
void check_against_the_rule(const std::vector<V>& edges, Kernel kernel, uint64_t seed) {
  std::mt19937_64 random(seed);
  for (V low : edges) {
    for (V high : edges) {
      for (uint64_t count : {0, 1, 3, 4, 5, 31, 63, 64}) {
        std::vector<V> values(count);
        // Drawing values from the same list as the bounds makes equality with a bound frequent,
        // which random numbers would rarely hit.
        for (V& v : values) v = edges[random() % edges.size()];
        const std::vector<uint8_t> bytes = unaligned(values);
        uint64_t expected = 0;
        for (uint64_t i = 0; i < count; ++i) expected |= uint64_t((low <= values[i]) & (values[i] <= high)) << i;
        ASSERT_EQ(kernel(bytes.data() + 1, count, low, high), expected) << low << " " << high << " " << count;
      }
    }
  }
}

// With bounds at both ends of the type, a kernel that moved a bound by one to change the
// comparison would overflow.
TEST(RangeBits, IntegersAtTheExtremes) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  check_against_the_rule<int64_t>({lo, lo + 1, -1, 0, 1, 499, 500, hi - 1, hi}, ints_in_range, 3);
}

// NaN fails both comparisons, so a NaN value or bound clears the bit, while -0.0 and 0.0 count as
// equal.
TEST(RangeBits, RealsWithNaNZerosAndInfinities) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  check_against_the_rule<double>({nan, -inf, -1.5, -0.0, 0.0, 2.25, inf}, reals_in_range, 5);
}

TEST(RangeBits, RealsFromALowBoundTakeNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> edges = {nan, -inf, -1.5, -0.0, 0.0, 2.25, inf};
  std::mt19937_64 random(9);
  for (double low : {-inf, -1.5, -0.0, 0.0, 2.25, inf}) {
    for (uint64_t count : {0, 1, 3, 4, 5, 63, 64}) {
      std::vector<double> values(count);
      for (double& v : values) v = edges[random() % edges.size()];
      const std::vector<uint8_t> bytes = unaligned(values);
      uint64_t expected = 0;
      // The negated comparison is true for NaN, unlike low <= value. With low = -inf every bit
      // below count is therefore set.
      for (uint64_t i = 0; i < count; ++i) expected |= uint64_t(!(values[i] < low)) << i;
      ASSERT_EQ(reals_from_or_nan(bytes.data() + 1, count, low), expected) << low << " " << count;
    }
  }
}

}  // namespace
}  // namespace zarn

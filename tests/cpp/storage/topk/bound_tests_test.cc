/*
 * Checks the functions that compare a run of 8-byte values with a top-k bound and return a bit
 * mask, bit i standing for value i. Expected masks come from a plain one-value rule, applied to
 * random picks from lists of edge values. The inputs are copied to an odd offset first, so the
 * functions under test must cope with unaligned data.
 */
#include "storage/topk/bound_tests.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::storage {
namespace {

// The rule written out value by value: not strictly after the bound.
template <class V>
bool within(V v, V bound, bool descending) {
  // The two forms differ for NaN. With a bound of 1.0, NaN < 1.0 is false, so descending keeps
  // NaN, while NaN <= 1.0 is also false, so ascending drops it.
  return descending ? !(v < bound) : v <= bound;
}

// Values laid out one byte past an 8-byte boundary, as a mapped chunk may lie.
template <class V>
std::vector<uint8_t> unaligned(const std::vector<V>& values) {
  std::vector<uint8_t> bytes(1 + 8 * values.size());
  // An empty vector's data pointer may be null, which memcpy must not be given even for zero
  // bytes.
  if (!values.empty()) std::memcpy(bytes.data() + 1, values.data(), 8 * values.size());
  return bytes;
}

TEST(TopkBoundTests, RealsGiveTheRuleValueByValueForEveryCountAndEdgeValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<double> edges = {0.0, -0.0, 1.0, -1.0, 0.5, nan, -nan, inf, -inf, 1e308, -1e-308, 2.0};
  // A fixed seed makes a failing case repeat on the next run.
  std::mt19937_64 random(7);
  for (double bound : {0.0, -0.0, 1.0, -1.0, 0.5, inf, -inf}) {
    // 64 is the most values one mask can hold, and 0 must give an empty mask.
    for (uint64_t count = 0; count <= 64; ++count) {
      std::vector<double> values(count);
      for (double& v : values) v = edges[random() % edges.size()];
      const std::vector<uint8_t> bytes = unaligned(values);
      for (bool descending : {false, true}) {
        uint64_t expected = 0;
        // Widened before the shift, since a bool would be promoted to int and could not reach bits
        // 32 to 63.
        for (uint64_t i = 0; i < count; ++i) expected |= uint64_t(within(values[i], bound, descending)) << i;
        EXPECT_EQ(reals_within_bound(bytes.data() + 1, count, bound, descending), expected)
            << "bound " << bound << " count " << count << " descending " << descending;
      }
    }
  }
}

TEST(TopkBoundTests, IntegersGiveTheRuleValueByValueAtTheExtremes) {
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  const std::vector<int64_t> edges = {0, -1, 1, lo, hi, lo + 1, hi - 1, 42, -42};
  std::mt19937_64 random(11);
  // Extreme bounds catch arithmetic on the bound: v <= hi rewritten as v < hi + 1 would overflow.
  for (int64_t bound : edges) {
    for (uint64_t count = 0; count <= 64; ++count) {
      std::vector<int64_t> values(count);
      for (int64_t& v : values) v = edges[random() % edges.size()];
      const std::vector<uint8_t> bytes = unaligned(values);
      for (bool descending : {false, true}) {
        uint64_t expected = 0;
        for (uint64_t i = 0; i < count; ++i) expected |= uint64_t(within(values[i], bound, descending)) << i;
        EXPECT_EQ(integers_within_bound(bytes.data() + 1, count, bound, descending), expected)
            << "bound " << bound << " count " << count << " descending " << descending;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::storage

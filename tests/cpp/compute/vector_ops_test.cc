/*
 * Checks the distance metrics on single vector pairs, both for numerical accuracy and for exact
 * agreement between the portable and AVX2 kernels. Random vectors are measured against a
 * double-precision model, and a crafted sum shows the order in which a kernel adds its terms.
 * Other tests fix the accepted metric names and the results for zero vectors, NaN values and empty
 * input. AVX2 checks are skipped where the processor lacks support.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compute/vector_ops.h"

namespace zarn::compute {
namespace {

using DM = DistanceMetric;

constexpr DM kAllMetrics[] = {DM::L2, DM::L2Squared, DM::L1, DM::LInf, DM::InnerProduct, DM::NegInnerProduct,
                              DM::CosineSimilarity, DM::CosineDistance};

// The metric's plain value in double precision.
double reference_value(DM metric, const std::vector<float>& q, const std::vector<float>& x) {
  double sq = 0, l1 = 0, linf = 0, dot = 0, qq = 0, xx = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    double d = double(x[i]) - double(q[i]);
    sq += d * d;
    l1 += std::fabs(d);
    linf = std::max(linf, std::fabs(d));
    dot += double(q[i]) * x[i];
    qq += double(q[i]) * q[i];
    xx += double(x[i]) * x[i];
  }
  // A zero vector has no direction, so its similarity is set to 0 instead of dividing by zero; its
  // cosine distance then comes out as 1.
  double sim = qq > 0 && xx > 0 ? dot / std::sqrt(qq * xx) : 0.0;
  switch (metric) {
    case DM::L2: return std::sqrt(sq);
    case DM::L2Squared: return sq;
    case DM::L1: return l1;
    case DM::LInf: return linf;
    case DM::InnerProduct: return dot;
    case DM::NegInnerProduct: return -dot;
    case DM::CosineSimilarity: return sim;
    case DM::CosineDistance: return std::clamp(1.0 - sim, 0.0, 2.0);
  }
  return 0;
}

TEST(VectorOps, MetricsAgreeWithReferenceOnEveryKernelAndDimension) {
  // float32 rounding over up to 1536 terms of magnitude <= 1: relative 1e-4
  // of the terms' scale; the two kernels must agree bit for bit.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t dim : {1, 3, 8, 17, 128, 1536}) {
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<float> q(dim), x(dim);
      for (auto& v : q) v = u(rng);
      for (auto& v : x) v = u(rng);
      for (DM metric : kAllMetrics) {
        double ref = reference_value(metric, q, x);
        // Sums collect rounding error with each term, so their allowance grows with dim: 128
        // dimensions permit 0.00128 plus the fixed 0.000001. LInf is a single difference and the
        // cosine metrics are normalized, so they keep a scale of 1.
        double scale = metric == DM::CosineSimilarity || metric == DM::CosineDistance || metric == DM::LInf
                           ? 1.0
                           : static_cast<double>(dim);
        float portable = metric_value(metric, q, x, kernels_of(KernelKind::Portable));
        EXPECT_NEAR(portable, ref, 1e-5 * scale + 1e-6) << "metric " << int(metric) << " dim " << dim;
        if (kernel_available(KernelKind::Avx2)) {
          float avx2 = metric_value(metric, q, x, kernels_of(KernelKind::Avx2));
          // Comparing bit patterns is stricter than comparing floats, which would treat -0.0 and
          // 0.0 as equal.
          EXPECT_EQ(std::bit_cast<uint32_t>(avx2), std::bit_cast<uint32_t>(portable))
              << "metric " << int(metric) << " dim " << dim;
        }
      }
    }
  }
}

TEST(VectorOps, KernelsFollowTheStatedAccumulationOrder) {
  // 17 values: one block, then a tail added after the lanes are folded.
  std::vector<float> r(17, 0.0f), q(17, 1.0f);
  // Near 1e8 adjacent floats are 8 apart, so 1e8 + 1 is 1e8 again. Summed left to right, the terms
  // would give 0.5. With separate lanes, 1e8 and -1e8 cancel in lane 0, the 1 waits in lane 1, and
  // the tail adds 0.5 to reach 1.5.
  r[0] = 1e8f;
  r[1] = 1.0f;
  r[4] = -1e8f;
  r[16] = 0.5f;
  for (KernelKind kind : {KernelKind::Portable, KernelKind::Avx2}) {
    if (!kernel_available(kind)) continue;
    const F32Kernels& k = kernels_of(kind);
    // Lane 0 of accumulators 0 and 1 cancels exactly, so lane 1 survives;
    // a left-to-right sum would lose it in 1e8.
    EXPECT_EQ(k.dot(r.data(), q.data(), 17), 1.5f);
  }
}

TEST(VectorOps, ParsesTheTwentyThreeNamesAndNothingElse) {
  // An empty metric means that the name must be refused. Matching ignores case but covers the
  // whole string: a cut-off name, or a space at either end, is no match.
  struct Case {
    const char* name;
    std::optional<DM> metric;
  } cases[] = {
      {"COSINE", DM::CosineDistance},
      {"cosine", DM::CosineDistance},
      {"Cosine", DM::CosineDistance},
      {"ARRAY_DISTANCE", DM::L2},
      {"euclidean", DM::L2},
      {"squared_l2", DM::L2Squared},
      {"Manhattan", DM::L1},
      {"chebyshev", DM::LInf},
      {"dot", DM::InnerProduct},
      {"ARRAY_NEGATIVE_INNER_PRODUCT", DM::NegInnerProduct},
      {"negative_inner_product", DM::NegInnerProduct},
      {"NEG_INNER_PRODUCT", DM::NegInnerProduct},
      {"array_cosine_similarity", DM::CosineSimilarity},
      {"co\xC5\xBFine", DM::CosineDistance},  // long s upper-cases to S
      {"COSINE_SIMI", std::nullopt},
      {" L2", std::nullopt},
      {"L2 ", std::nullopt},
      {"", std::nullopt},
      {"hamming", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_distance_metric(c.name), c.metric) << c.name;
}

TEST(VectorOps, ZeroVectorsAndClamping) {
  std::vector<float> q{1, 0}, zero{0, 0};
  // Dividing by a zero length would give NaN, so these checks fix the result at similarity 0 and
  // distance 1, whichever side is zero.
  EXPECT_EQ(metric_value(DM::CosineSimilarity, q, zero), 0.0f);
  EXPECT_EQ(metric_value(DM::CosineDistance, q, zero), 1.0f);
  EXPECT_EQ(metric_value(DM::CosineDistance, zero, q), 1.0f);
  EXPECT_EQ(metric_value(DM::L2, q, zero), 1.0f);
  EXPECT_EQ(metric_value(DM::InnerProduct, q, zero), 0.0f);
  EXPECT_EQ(metric_value(DM::InnerProduct, q, std::vector<float>{2, 0}), 2.0f);
  EXPECT_EQ(metric_value(DM::NegInnerProduct, q, std::vector<float>{2, 0}), -2.0f);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (int i = 0; i < 200; ++i) {
    std::vector<float> v(37);
    for (auto& x : v) x = u(rng);
    // A vector compared with itself has a similarity of about 1, and rounding can push it slightly
    // above. Without clamping, 1 minus that would be a tiny negative distance.
    float d = metric_value(DM::CosineDistance, v, v);
    EXPECT_GE(d, 0.0f);
    EXPECT_LT(d, 1e-5f);
  }
}

TEST(VectorOps, LInfIgnoresNaNDifferences) {
  std::vector<float> q(20, 0.0f), x(20, 1.0f);
  // One NaN sits among the first 16 values and one after them, so a kernel working in blocks of 16
  // meets a NaN in its block and in its tail. The -4 gives the largest real difference, 4.
  x[3] = std::nanf("");
  x[18] = std::nanf("");
  x[7] = -4.0f;
  for (KernelKind kind : {KernelKind::Portable, KernelKind::Avx2})
    if (kernel_available(kind)) EXPECT_EQ(metric_value(DM::LInf, q, x, kernels_of(kind)), 4.0f);
  EXPECT_EQ(metric_value(DM::LInf, std::vector<float>{}, std::vector<float>{}), 0.0f);
}

}  // namespace
}  // namespace zarn::compute

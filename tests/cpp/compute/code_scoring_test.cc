// Scoring from codes agrees with scoring the decoded rows: the same top 10
// and distances within rounding, for every codec and metric scored from
// codes (TurboQuant at dimension 1 scores code by code, below one byte of
// codes) and both half-float kernel sets; the integer estimates of int8 and
// uint8 rows follow their formula also where 32-bit sums would wrap.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <tuple>

#include "compute/code_scoring.h"
#include "compute/vector_quantization.h"

namespace zarn::compute {
namespace {

// Both tests that loop over this list expect some metrics to have no scorer for some codecs, and
// they check for that instead of skipping it silently.
constexpr DistanceMetric kMetrics[] = {DistanceMetric::L2,
                                       DistanceMetric::L2Squared,
                                       DistanceMetric::L1,
                                       DistanceMetric::LInf,
                                       DistanceMetric::InnerProduct,
                                       DistanceMetric::CosineSimilarity,
                                       DistanceMetric::CosineDistance};

std::vector<float> random_values(std::mt19937& rng, size_t d) {
  std::normal_distribution<float> normal;
  std::vector<float> v(d);
  for (float& x : v) x = normal(rng);
  return v;
}

// Ranking values within 1e-4 of each other, relative to their size.
void expect_close(float got, float want, const std::string& what) {
  // The added 1 keeps the tolerance from vanishing near zero: it is 1e-4 for a wanted 0 and 0.01
  // for a wanted 99.
  EXPECT_NEAR(got, want, 1e-4f * (1.0f + std::fabs(want))) << what;
}

TEST(CodeScoring, TopTenAndDistancesEqualTheDecodedRows) {
  std::mt19937 rng(11);
  constexpr int kRows = 300;
  for (VectorCodec codec : {VectorCodec::Float16, VectorCodec::BFloat16, VectorCodec::Int8, VectorCodec::UInt8,
                            VectorCodec::Bit1, VectorCodec::TurboQuant2, VectorCodec::TurboQuant3,
                            VectorCodec::TurboQuant4}) {
    for (size_t d : {1, 3, 17, 64, 128}) {
      // Bytes per encoded row. Each encode call appends to payloads, so row r starts at r * width.
      const uint64_t width = *vector_row_byte_width(static_cast<uint8_t>(codec), d);
      std::vector<uint8_t> payloads;
      std::vector<float> decoded(kRows * d);
      for (int r = 0; r < kRows; ++r) {
        ASSERT_TRUE(encode_vector_payload(codec, random_values(rng, d), payloads).ok());
        ASSERT_TRUE(decode_vector_payload(codec, std::span(payloads.data() + r * width, width), d,
                                          std::span(decoded.data() + r * d, d))
                        .ok());
      }
      for (DistanceMetric metric : kMetrics) {
        const std::string what = "codec " + std::to_string(int(codec)) + " d " + std::to_string(d) + " metric " +
                                 std::to_string(int(metric));
        SCOPED_TRACE(what);
        const PreparedQuery query = prepare_query(random_values(rng, d), metric);
        auto scorer = CodeScorer::make(codec, query);
        // These combinations score by an integer estimate that also rounds the query to codes, so
        // it differs from the decoded distance by more than expect_close allows. They are checked
        // for having a scorer and then left to the large-dimension test below.
        const bool estimate = (codec == VectorCodec::Int8 || codec == VectorCodec::UInt8) && d >= 64 &&
                              (metric == DistanceMetric::L2 || metric == DistanceMetric::L2Squared);
        const bool l2 = metric == DistanceMetric::L2 || metric == DistanceMetric::L2Squared;
        const bool cosine = metric == DistanceMetric::CosineSimilarity || metric == DistanceMetric::CosineDistance;
        // Holds while the TurboQuant codecs are numbered from TurboQuant2 upwards and the other
        // codecs tested here lie below it.
        const bool turboquant = codec >= VectorCodec::TurboQuant2;
        // Cases where make must return no scorer: L1 and LInf for codecs other than Float16, and
        // TurboQuant with an L2 or cosine metric when d is not a power of two. Of the dimensions
        // used here, that means 3 and 17.
        const bool decoded_road =
            (codec != VectorCodec::Float16 && (metric == DistanceMetric::L1 || metric == DistanceMetric::LInf)) ||
            (turboquant && (l2 || cosine) && !std::has_single_bit(d));
        ASSERT_EQ(scorer.has_value(), !decoded_road);
        // Comes after the assertion on has_value, so a scorer that is wrongly present or absent
        // still fails the test.
        if (!scorer || estimate) continue;
        HitList from_codes(10), from_floats(10);
        for (uint64_t r = 0; r < kRows; ++r) {
          const float code_value = scorer->ranking(payloads.data() + r * width);
          // The reference value: the same prepared query scored against the decoded floats of the
          // same row.
          const float float_value = ranking_value(query, decoded.data() + r * d, d, active_kernels());
          expect_close(code_value, float_value, "row " + std::to_string(r));
          if (codec == VectorCodec::Float16)
            for (HalfKernelKind kind : {HalfKernelKind::Portable, HalfKernelKind::F16c})
              if (half_kernels_available(kind))
                expect_close(f16_ranking_value(query, payloads.data() + r * width, kind), float_value,
                             "half kernels " + std::to_string(int(kind)));
          // The key, derived from the value and the metric, goes in beside the value itself. Both
          // lists get their rows in the same order, so any difference in the result comes from the
          // scores.
          from_codes.insert({r, ranking_key(code_value, metric), 0.0f, code_value});
          from_floats.insert({r, ranking_key(float_value, metric), 0.0f, float_value});
        }
        // Cosine over one value, or over a few signs, ties nearly every row:
        // rounding alone orders them, so only the values are compared.
        if (cosine && (d == 1 || (codec == VectorCodec::Bit1 && d < 8))) continue;
        // finish is called on an rvalue, so neither list is to be used afterwards.
        auto a = std::move(from_codes).finish(metric), b = std::move(from_floats).finish(metric);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
          // Demands the same row at each rank, not just similar distances, which is why the cases
          // full of ties were skipped above.
          EXPECT_EQ(a[i].row, b[i].row) << "rank " << i;
          expect_close(a[i].distance, b[i].distance, "rank " + std::to_string(i));
        }
      }
    }
  }
}

TEST(CodeScoring, Bit1HammingDistanceCountsDifferingSignsFromDimension64) {
  std::mt19937 rng(4);
  // Dimensions lie on both sides of 64, where the prefilter starts, and of byte and 64-bit word
  // boundaries, where a partly filled tail must be handled.
  for (size_t d : {1, 63, 64, 65, 71, 72, 127, 128, 129, 1000}) {
    for (DistanceMetric metric : kMetrics) {
      SCOPED_TRACE("d " + std::to_string(d) + " metric " + std::to_string(int(metric)));
      std::vector<float> q = random_values(rng, d);
      q[0] = 0.0f;  // zero counts as not below zero, as the codec stores it
      const PreparedQuery query = prepare_query(q, metric);
      auto scorer = CodeScorer::make(VectorCodec::Bit1, query);
      const bool l2 = metric == DistanceMetric::L2 || metric == DistanceMetric::L2Squared;
      if (!scorer) {
        // Bit1 may lack a scorer for other metrics, but for the two L2 metrics it must have one.
        EXPECT_FALSE(l2);
        continue;
      }
      ASSERT_EQ(scorer->hamming_prefilter(), l2 && d >= 64);
      if (!scorer->hamming_prefilter()) continue;
      for (int r = 0; r < 20; ++r) {
        const std::vector<float> row = random_values(rng, d);
        std::vector<uint8_t> payload;
        ASSERT_TRUE(encode_vector_payload(VectorCodec::Bit1, row, payload).ok());
        uint32_t want = 0;
        // Counts positions where exactly one side is below zero. Testing < 0 on both sides makes a
        // zero agree with a positive value.
        for (size_t i = 0; i < d; ++i) want += (row[i] < 0.0f) != (q[i] < 0.0f) ? 1 : 0;
        EXPECT_EQ(scorer->hamming(payload.data()), want);
        // Padding bits of the last byte are not counted, whatever they hold.
        if (d % 8 != 0) payload.back() |= static_cast<uint8_t>(0xff << (d % 8));
        // For d = 65 the last byte holds one real bit, and the mask 0xfe has just set the other
        // seven; the count must not move.
        EXPECT_EQ(scorer->hamming(payload.data()), want);
      }
    }
  }
  // Eight candidates per requested row, but at least 64: 8 rows still give 64 and 9 give 72. For
  // 2^62 rows the product would be 2^65, so it saturates.
  EXPECT_EQ(hamming_candidates(1), 64u);
  EXPECT_EQ(hamming_candidates(8), 64u);
  EXPECT_EQ(hamming_candidates(9), 72u);
  EXPECT_EQ(hamming_candidates(uint64_t{1} << 62), std::numeric_limits<uint64_t>::max());
}

TEST(CodeScoring, HammingShortlistKeepsTheFirstRowsByDistanceThenRow) {
  std::mt19937 rng(8);
  // Each case is dimension, capacity and row count. With d = 8 there are just nine possible
  // distances for 300 rows, so ties decide who stays; the last case offers fewer rows than the
  // list can hold.
  for (auto [d, capacity, rows] : {std::tuple<uint64_t, size_t, uint64_t>{64, 64, 5000}, {8, 10, 300},
                                   {100, 1, 1000}, {64, 500, 400}, {16, 3, 2}}) {
    SCOPED_TRACE("d " + std::to_string(d) + " capacity " + std::to_string(capacity));
    // Distances spread as they would between random sign vectors: between 0 and d, crowded around
    // d / 2.
    std::binomial_distribution<uint32_t> distance(static_cast<uint32_t>(d), 0.5);
    HammingShortlist list(d, capacity);
    std::vector<std::pair<uint32_t, uint64_t>> all;
    for (uint64_t r = 0; r < rows; ++r) {
      const uint32_t h = distance(rng);
      // Row numbers are multiples of ten, so a list that returned offer positions instead of rows
      // would be caught.
      list.offer(h, 10 * r);
      all.emplace_back(h, 10 * r);
    }
    // Pairs sort by distance first and then by row, which is the rule that settles ties at the
    // capacity limit.
    std::sort(all.begin(), all.end());
    std::vector<uint64_t> want;
    for (size_t i = 0; i < std::min<size_t>(capacity, all.size()); ++i) want.push_back(all[i].second);
    // The kept rows are expected in ascending row order, not in order of distance.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list.rows(), want);
  }
}

// The estimate's formula over exact integer sums, in double precision.
double int8_estimate(const std::vector<int64_t>& c, float s, const std::vector<int8_t>& qc, float v, double y) {
  double sq = 0, cross = 0;
  for (size_t i = 0; i < c.size(); ++i) sq += double(c[i]) * c[i], cross += double(c[i]) * qc[i];
  // Expands the squared distance into the query's squared norm y, plus the row's s * s * sq, minus
  // twice the dot product v * s * cross. The max stops rounding from giving a negative distance.
  return std::max(0.0, (y + double(s) * s * sq) - double(v) * 2 * s * cross);
}

TEST(CodeScoring, IntegerEstimatesDoNotWrapAtLargeDimensions) {
  // 127 * 127 * 140,000 is past 2^31.
  constexpr size_t d = 140000;
  std::vector<float> row(d), query(d);
  for (size_t i = 0; i < d; ++i) row[i] = i % 2 ? 1.0f : -1.0f, query[i] = i % 3 ? 0.5f : -0.25f;
  for (VectorCodec codec : {VectorCodec::Int8, VectorCodec::UInt8}) {
    SCOPED_TRACE(int(codec));
    std::vector<uint8_t> payload, query_codes;
    ASSERT_TRUE(encode_vector_payload(codec, row, payload).ok());
    ASSERT_TRUE(encode_vector_payload(VectorCodec::Int8, query, query_codes).ok());
    const PreparedQuery prepared = prepare_query(query, DistanceMetric::L2Squared);
    const float got = CodeScorer::make(codec, prepared)->ranking(payload.data());
    std::vector<int8_t> qc(d);
    float v;
    // An Int8 payload is a four-byte float scale followed by one signed byte per dimension. memcpy
    // reads the float without relying on the buffer's alignment.
    std::memcpy(&v, query_codes.data(), 4);
    for (size_t i = 0; i < d; ++i) qc[i] = static_cast<int8_t>(query_codes[4 + i]);
    double want;
    if (codec == VectorCodec::Int8) {
      float s;
      std::memcpy(&s, payload.data(), 4);
      std::vector<int64_t> c(d);
      for (size_t i = 0; i < d; ++i) c[i] = static_cast<int8_t>(payload[4 + i]);
      want = int8_estimate(c, s, qc, v, prepared.sq_norm);
    } else {
      // A UInt8 payload starts with two floats, the offset lo and the step s, so its codes begin
      // at byte 8.
      float lo, s;
      std::memcpy(&lo, payload.data(), 4);
      std::memcpy(&s, payload.data() + 4, 4);
      double sq = 0, cross = 0, plain = 0, w = 0;
      for (size_t i = 0; i < d; ++i) {
        // Shifts the unsigned code into the signed range, so 0 becomes -128 and 255 becomes 127.
        // The shift is made good in l below.
        const double c = double(payload[8 + i]) - 128;
        sq += c * c, cross += c * qc[i], plain += c, w += query[i];
      }
      // The value at the shifted code zero: lo + s * code equals l + s * c when c = code - 128.
      const double l = lo + 128.0 * s;
      // The row's squared norm expands to s * s * sq + l * l * d + 2 * l * s * plain. The dot
      // product with the query is l times the sum w of its real values, plus v * s times the sum
      // over its codes.
      want = std::max(0.0, (prepared.sq_norm + (double(s) * s * sq + (l * l * d + 2 * l * s * plain))) -
                               2 * (w * l + double(v) * s * cross));
    }
    // The estimate also stays near the true squared distance of the decoded row.
    double exact = 0;
    for (size_t i = 0; i < d; ++i) exact += (double(row[i]) - query[i]) * (double(row[i]) - query[i]);
    // The formula must hold to 0.1 percent, but the true distance, about 166,250 here, only to 5
    // percent, because the estimate uses rounded query codes.
    EXPECT_NEAR(got, want, 1e-3 * want);
    EXPECT_NEAR(got, exact, 0.05 * exact);
  }
}

}  // namespace
}  // namespace zarn::compute

/*
 * Checks the one-query top-k search against a stable sort of all rows, and fixes the rules that
 * callers see in its results. A query is first passed through prepare_query, and f32_rows_topk
 * then returns hits with the best row first. Small hand-made inputs cover ties, reported signs,
 * empty or partial data and NaN rows. The last tests cover the integer-like ordering of ranking
 * keys and the decoding of query bytes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "compute/vector_topk.h"

namespace zarn::compute {
namespace {

using DM = DistanceMetric;

constexpr DM kAllMetrics[] = {DM::L2, DM::L2Squared, DM::L1, DM::LInf, DM::InnerProduct, DM::NegInnerProduct,
                              DM::CosineSimilarity, DM::CosineDistance};

// Rows ordered by their ranking value, ties to the lower row: a sort of all
// rows with the same per-row kernel.
std::vector<uint64_t> sorted_rows(const std::vector<float>& data, size_t n, size_t d, const PreparedQuery& q) {
  std::vector<float> rank(n);
  // Smaller ranking values are better for all metrics. Using the same kernel as the search gives
  // the same rounding, so near-equal rows cannot swap places between the two orders.
  for (size_t r = 0; r < n; ++r) rank[r] = ranking_value(q, data.data() + r * d, d, active_kernels());
  std::vector<uint64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Stability is what settles ties: the rows start in ascending order, so equal ranks keep the
  // lower row first.
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) { return rank[a] < rank[b]; });
  return order;
}

TEST(VectorTopk, EqualsAFullSortForEveryMetric) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  const size_t n = 3001, d = 17;
  std::vector<float> data(n * d);
  for (auto& v : data) v = u(rng);
  // Duplicate rows make exact ties that must keep the lower row first.
  std::copy_n(data.begin(), d * 5, data.begin() + d * 2000);
  std::vector<float> qv(d);
  for (auto& v : qv) v = u(rng);
  for (DM metric : kAllMetrics) {
    PreparedQuery q = prepare_query(qv, metric);
    auto order = sorted_rows(data, n, d, q);
    // The last k is larger than the 3001 rows, so that pass must return them all without padding.
    for (uint64_t k : {1, 10, 100, 5000}) {
      auto hits = f32_rows_topk(data, n, d, q, k);
      ASSERT_EQ(hits.size(), std::min<uint64_t>(k, n));
      for (size_t i = 0; i < hits.size(); ++i) {
        ASSERT_EQ(hits[i].row, order[i]) << "metric " << int(metric) << " k " << k << " at " << i;
        float value = metric_value(metric, qv, std::span<const float>(data.data() + order[i] * d, d));
        if (metric == DM::InnerProduct) value = -value;  // searches report -dot
        EXPECT_NEAR(hits[i].distance, value, 1e-5f);
      }
    }
  }
}

TEST(VectorTopk, TiesKeepTheLowerRowAndInnerProductsReportMinusDot) {
  std::vector<float> data{1, 0, 2, 0, 2, 0, 1, 0};
  for (DM metric : {DM::InnerProduct, DM::NegInnerProduct}) {
    // The four rows have dot products 1, 2, 2, 1 with the query, reported as -1, -2, -2, -1. Rows
    // 1 and 2 tie for first, and row 0 takes the last place from row 3, which has the same value
    // but a higher number.
    auto hits = f32_rows_topk(data, 4, 2, prepare_query({1, 0}, metric), 3);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].row, 1u);
    EXPECT_EQ(hits[0].distance, -2.0f);
    EXPECT_EQ(hits[1].row, 2u);
    EXPECT_EQ(hits[2].row, 0u);
    EXPECT_EQ(hits[2].distance, -1.0f);
  }
  // Cosine similarity is reported with its plain sign, so the best hit has the largest value. Row
  // 1 points along the query with similarity 1; row 0 is at 45 degrees, about 0.707.
  auto sim = f32_rows_topk(std::vector<float>{1, 1, 1, 0}, 2, 2, prepare_query({1, 0}, DM::CosineSimilarity), 2);
  ASSERT_EQ(sim.size(), 2u);
  EXPECT_EQ(sim[0].row, 1u);
  EXPECT_GT(sim[0].distance, sim[1].distance);
}

TEST(VectorTopk, EmptyInputsAndPartialRows) {
  std::vector<float> data{0, 0, 1, 1, 2};  // two whole rows of 2, one partial
  PreparedQuery q = prepare_query({0, 0}, DM::L2);
  EXPECT_TRUE(f32_rows_topk(data, 3, 2, q, 0).empty());
  EXPECT_TRUE(f32_rows_topk(data, 0, 2, q, 5).empty());
  EXPECT_TRUE(f32_rows_topk(data, 3, 0, q, 5).empty());
  EXPECT_TRUE(f32_rows_topk(data, 3, 2, prepare_query({}, DM::L2), 5).empty());
  // Three rows are claimed, but five floats hold only two whole rows of 2, so the count is limited
  // by the data and the trailing value is ignored.
  auto hits = f32_rows_topk(data, 3, 2, q, 5);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].distance, std::sqrt(2.0f));
  auto sq = f32_rows_topk(data, 3, 2, prepare_query({0, 0}, DM::L2Squared), 5);
  EXPECT_EQ(sq[1].distance, 2.0f);
}

TEST(VectorTopk, NaNRowsRankLastUnderL2) {
  std::vector<float> data{std::nanf(""), 0, 5, 5, 1, 1};
  // The NaN row is kept and ranked last instead of being dropped. Plain float comparison with NaN
  // is false both ways and could leave it anywhere.
  auto hits = f32_rows_topk(data, 3, 2, prepare_query({0, 0}, DM::L2), 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].row, 2u);
  EXPECT_EQ(hits[1].row, 1u);
  EXPECT_EQ(hits[2].row, 0u);
}

TEST(VectorTopk, RankingKeyOrdersAllFloats) {
  // The list must be strictly increasing in key order, even from -0.0 to 0.0, which compare equal
  // as floats.
  std::vector<float> values{-INFINITY, -3.5f, -0.0f, 0.0f, 1e-30f, 2.0f, INFINITY};
  for (size_t i = 1; i < values.size(); ++i)
    EXPECT_LT(ranking_key(values[i - 1], DM::InnerProduct), ranking_key(values[i], DM::InnerProduct));
  EXPECT_GT(ranking_key(std::nanf(""), DM::L2), ranking_key(INFINITY, DM::L2));
}

TEST(VectorTopk, DecodesQueryBytes) {
  // Seven bytes are not a whole number of 4-byte floats, so there is no value. An empty input is
  // different: it decodes to a vector without elements.
  EXPECT_FALSE(f32_vec_from_le_bytes(std::string(7, '\0')).has_value());
  EXPECT_TRUE(f32_vec_from_le_bytes("")->empty());
  float v[2] = {1.5f, -2.0f};
  // The leading byte moves the floats one position along in the buffer, so decoding must not
  // depend on their alignment.
  std::string buf(1, 'x');
  buf.append(reinterpret_cast<const char*>(v), 8);
  auto odd = f32_vec_from_le_bytes(std::string_view(buf).substr(1));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(*odd, (std::vector<float>{1.5f, -2.0f}));
  // Unlike the strict decoder, this one accepts a ragged length: of 7 bytes it reads the first 4
  // and drops the other 3.
  EXPECT_EQ(copy_le_f32_chunks(std::string_view(buf).substr(1, 7)), std::vector<float>{1.5f});
}

}  // namespace
}  // namespace zarn::compute

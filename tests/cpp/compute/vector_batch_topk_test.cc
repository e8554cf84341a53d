/*
 * Checks that a batched top-k search returns, for query q, the list that a search for that query
 * alone would return. Rows and queries come from a seeded generator as flat row-major arrays, so a
 * failure repeats on the next run. The tests compare the batch with prepare_query plus
 * f32_rows_topk, then cover empty results and a self-match, and last rebuild the fused pass's sums
 * by hand to compare them exactly.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "compute/vector_batch_topk.h"

namespace zarn::compute {
namespace {

using DM = DistanceMetric;

constexpr DM kAllMetrics[] = {DM::L2, DM::L2Squared, DM::L1, DM::LInf, DM::InnerProduct, DM::NegInnerProduct,
                              DM::CosineSimilarity, DM::CosineDistance};

struct Data {
  // Both arrays are flat: with dimension d, row r occupies [r * d, (r + 1) * d), and queries are
  // laid out the same way.
  std::vector<float> rows, queries;
};

Data random_data(size_t n, size_t d, size_t nq, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Data out{std::vector<float>(n * d), std::vector<float>(nq * d)};
  for (auto& v : out.rows) v = u(rng);
  for (auto& v : out.queries) v = u(rng);
  return out;
}

TEST(VectorBatchTopk, EveryStrategyAgreesWithSingleSearches) {
  // 1 and 33 queries run the single search itself (identical lists); 2 and
  // 32 the fused pass, whose sums differ only in the last bits.
  const size_t n = 700, d = 37;
  for (size_t nq : {1, 2, 32, 33}) {
    Data data = random_data(n, d, nq, static_cast<unsigned>(nq));
    for (DM metric : kAllMetrics) {
      auto lists = f32_rows_batch_topk(data.rows, n, d, data.queries, nq, 10, metric);
      ASSERT_EQ(lists.size(), nq);
      for (size_t q = 0; q < nq; ++q) {
        std::vector<float> qv(data.queries.begin() + q * d, data.queries.begin() + (q + 1) * d);
        auto single = f32_rows_topk(data.rows, n, d, prepare_query(qv, metric), 10);
        ASSERT_EQ(lists[q].size(), single.size());
        for (size_t i = 0; i < single.size(); ++i) {
          EXPECT_EQ(lists[q][i].row, single[i].row) << "nq " << nq << " metric " << int(metric) << " q " << q;
          if (nq == 1 || nq > kMaxFusedQueries)
            EXPECT_EQ(lists[q][i].distance, single[i].distance);
          else
            EXPECT_NEAR(lists[q][i].distance, single[i].distance, 1e-4f);
        }
      }
    }
  }
}

TEST(VectorBatchTopk, EmptyInputsAndNeverNegativeL2) {
  Data data = random_data(4, 3, 2, 9);
  // The two passes are empty for different reasons: no rows with k = 5, then four rows with k = 0.
  // Either way there must still be one list per query.
  for (uint64_t n : {0, 4}) {
    auto lists = f32_rows_batch_topk(data.rows, n, 3, data.queries, 2, n == 0 ? 5 : 0, DM::L2);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_TRUE(lists[0].empty() && lists[1].empty());
  }
  // A row equal to a query: the shared-dot form cancels to exactly 0.
  std::copy_n(data.queries.begin(), 3, data.rows.begin() + 6);
  auto lists = f32_rows_batch_topk(data.rows, 4, 3, data.queries, 2, 5, DM::L2Squared);
  EXPECT_EQ(lists[0][0].row, 2u);
  EXPECT_GE(lists[0][0].distance, 0.0f);
  EXPECT_EQ(lists[0].size(), 4u);
}

// The fused pass sums each query's products in blocks of 16, left to right,
// whatever the processor: its inner products equal this order to the bit.
TEST(VectorBatchTopk, FusedInnerProductsFollowTheBlockOrder) {
  for (size_t nq : {2, 9, 32}) {
    const size_t n = 50, d = 37;
    Data data = random_data(n, d, nq, 17 + unsigned(nq));
    // Asking for k = n returns the whole row set, so the sum of each row is checked and not just
    // those of the best ones.
    auto lists = f32_rows_batch_topk(data.rows, n, d, data.queries, nq, n, DM::InnerProduct);
    for (size_t q = 0; q < nq; ++q) {
      ASSERT_EQ(lists[q].size(), n);
      for (const TopkHit& hit : lists[q]) {
        const float* x = data.rows.data() + hit.row * d;
        const float* y = data.queries.data() + q * d;
        float acc = 0.0f;
        size_t j = 0;
        // With d = 37 this loop takes two blocks, values 0 to 31, and leaves 32 to 36 for the
        // tail. Each block is summed on its own before joining acc; adding straight into acc would
        // round differently and break the exact comparison.
        for (; j + 16 <= d; j += 16) {
          float s = x[j] * y[j];
          for (size_t i = 1; i < 16; ++i) {
            float p = x[j + i] * y[j + i];
            s += p;
          }
          acc += s;
        }
        for (; j < d; ++j) {
          float p = x[j] * y[j];
          acc += p;
        }
        // Inner-product searches report the negated dot product, so that a smaller distance is a
        // better match.
        EXPECT_EQ(hit.distance, -acc) << "nq " << nq << " q " << q << " row " << hit.row;
      }
    }
  }
}

}  // namespace
}  // namespace zarn::compute

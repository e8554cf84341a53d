/*
 * Finds the nearest rows for several queries at once by turning each row and query pair into a
 * ranking value, where smaller is nearer, and inserting it into that query's bounded hit list. The
 * batch entry point prepares the queries, then picks a route by their number. On the fused route
 * each task scans its own range of rows, fused_rankings scores one row against the whole batch,
 * and the per-task lists are merged query by query. score_rows uses the same scoring but fills
 * lists owned by the caller and starts no tasks itself. Both rely on all queries sharing one
 * metric and one dimension.
 */
#include "compute/vector_batch_topk.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <immintrin.h>

#include "common/tasks/parallel.h"

namespace zarn::compute {

namespace {

// Negated so that the largest dot product sorts first; both inner product metrics rank this way
// and differ only outside this function.
float dot_to_ranking(float dot) { return -dot; }

// Similarity grows with nearness and is negated, while the distance form already shrinks; a
// similarity of 0.9 ranks as -0.9 or as about 0.1.
float cosine_to_ranking(DistanceMetric metric, float sim) {
  return metric == DistanceMetric::CosineSimilarity ? -sim : clamp_cosine_distance(1.0f - sim);
}

// The queries of a fused pass laid out value by value: value j of query q at
// by_value[j * lanes + q], lanes being the query count rounded up to 8, so
// that one row value meets 8 queries in one vector step.
struct FusedQueries {
  // A view only: the prepared queries must outlive this struct.
  std::span<const PreparedQuery> queries;
  size_t lanes = 0;
  std::vector<float> by_value;

  // Nine queries give (9 + 7) / 8 * 8 = 16 lanes, so value 2 of query 8 sits at 2 * 16 + 8 = 40.
  // The seven spare lanes stay zero and their sums are never read.
  FusedQueries(std::span<const PreparedQuery> q, uint64_t d) : queries(q), lanes((q.size() + 7) / 8 * 8) {
    by_value.assign(d * lanes, 0.0f);
    for (size_t k = 0; k < q.size(); ++k)
      for (uint64_t j = 0; j < d; ++j) by_value[j * lanes + k] = q[k].values[j];
  }
};

// The dot products of a row with every query: per block of 16 values the
// products added left to right, then the block added to the query's sum;
// the values past the last block added one by one.
void fused_dots_portable(const float* row, uint64_t d, const FusedQueries& f, float* acc) {
  const size_t nq = f.queries.size();
  std::fill_n(acc, nq, 0.0f);
  const uint64_t blocks = d / 16;
  for (uint64_t b = 0; b < blocks; ++b) {
    const float* x = row + b * 16;
    for (size_t q = 0; q < nq; ++q) {
      const float* y = f.queries[q].values.data() + b * 16;
      // The block sum is kept apart from acc[q]: adding each product straight to the running total
      // would round differently from the AVX2 version.
      float s = x[0] * y[0];
      for (int j = 1; j < 16; ++j) {
        float p = x[j] * y[j];
        s += p;
      }
      acc[q] += s;
    }
  }
  for (uint64_t j = blocks * 16; j < d; ++j)
    for (size_t q = 0; q < nq; ++q) {
      float p = row[j] * f.queries[q].values[j];
      acc[q] += p;
    }
}

// The same sums, 8 queries per vector lane group. Every product is rounded
// before it is added (no fused multiply-add), so each lane repeats the
// portable sum exactly.
__attribute__((target("avx2"))) void fused_dots_avx2(const float* row, uint64_t d, const FusedQueries& f,
                                                     float* acc) {
  const uint64_t blocks = d / 16;
  const size_t lanes = f.lanes;
  // Writes whole groups of 8, so acc needs room for f.lanes floats, not just one per query.
  for (size_t g = 0; g < lanes; g += 8) {
    __m256 total = _mm256_setzero_ps();
    for (uint64_t b = 0; b < blocks; ++b) {
      const float* x = row + b * 16;
      // Points at value 0 of the block for queries g to g + 7; a step of lanes floats reaches the
      // next value of the same queries.
      const float* y = f.by_value.data() + b * 16 * lanes + g;
      __m256 s = _mm256_mul_ps(_mm256_set1_ps(x[0]), _mm256_loadu_ps(y));
      for (int j = 1; j < 16; ++j) s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_set1_ps(x[j]), _mm256_loadu_ps(y + j * lanes)));
      total = _mm256_add_ps(total, s);
    }
    for (uint64_t j = blocks * 16; j < d; ++j)
      total = _mm256_add_ps(total, _mm256_mul_ps(_mm256_set1_ps(row[j]), _mm256_loadu_ps(f.by_value.data() + j * lanes + g)));
    _mm256_storeu_ps(acc + g, total);
  }
}

bool avx2_available() {
  // The processor is asked once, on the first call; later rows read the stored answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// The fused ranking values of one row against 2 to kMaxFusedQueries queries.
void fused_rankings(const float* row, uint64_t d, const FusedQueries& f, float* out, const F32Kernels& kernels) {
  std::span<const PreparedQuery> queries = f.queries;
  size_t nq = queries.size();
  DistanceMetric metric = queries.front().metric;
  bool cosine = is_cosine(metric);
  bool inner = metric == DistanceMetric::InnerProduct || metric == DistanceMetric::NegInnerProduct;
  bool l2 = metric == DistanceMetric::L2 || metric == DistanceMetric::L2Squared;
  // kMaxFusedQueries is a multiple of 8, so the padded lanes of the largest batch still fit.
  alignas(32) std::array<float, kMaxFusedQueries> acc{};
  float sq_r = 0.0f, inv_r = 0.0f;
  if (cosine || l2) {
    // The row's squared norm does not depend on the query, so it is computed once and shared by
    // the whole batch.
    sq_r = kernels.dot(row, row, d);
    // A zero inverse norm marks a row without a usable norm (zero or NaN) and leads to similarity
    // 0 below.
    if (cosine) inv_r = sq_r > 0.0f ? rsqrt_refined(sq_r) : 0.0f;
  }
  if (cosine || inner || l2) {
    if (avx2_available()) fused_dots_avx2(row, d, f, acc.data());
    else fused_dots_portable(row, d, f, acc.data());
  } else {
    // L1 and LInf cannot be derived from a dot product, so each query runs its own kernel over the
    // row.
    for (size_t q = 0; q < nq; ++q)
      acc[q] = metric == DistanceMetric::L1 ? kernels.l1(row, queries[q].values.data(), d)
                                            : kernels.linf(row, queries[q].values.data(), d);
  }
  for (size_t q = 0; q < nq; ++q) {
    float v;
    if (cosine) {
      float sim = 0.0f;
      if (queries[q].inv_norm != 0.0f && inv_r != 0.0f) {
        float scaled = inv_r * acc[q];
        sim = scaled * queries[q].inv_norm;
      }
      v = cosine_to_ranking(metric, sim);
    } else if (inner) {
      v = dot_to_ranking(acc[q]);
    } else if (l2) {
      float twice = acc[q] + acc[q];
      // Uses |r - q|^2 = |r|^2 + |q|^2 - 2 r.q. For r = (1, 2) and q = (3, 4) that is 5 + 25 - 22
      // = 8. L2 is ranked by this squared value too, which keeps the same order as the root.
      float s = (sq_r + queries[q].sq_norm) - twice;
      // The norms and the dot product are rounded separately, so nearly equal vectors can come out
      // slightly below zero; the clamp keeps the value usable as a squared distance.
      v = s > 0.0f ? s : 0.0f;
    } else {
      v = acc[q];
    }
    out[q] = v;
  }
}

// One task of the fused pass over rows [begin, end).
std::vector<HitList> multi_query_chunk_scan(std::span<const float> data, uint64_t begin, uint64_t end, uint64_t d,
                                            const std::vector<PreparedQuery>& queries, size_t capacity,
                                            const F32Kernels& kernels) {
  size_t nq = queries.size();
  DistanceMetric metric = queries.front().metric;
  std::vector<HitList> lists(nq, HitList(capacity));
  std::array<float, kMaxFusedQueries> values{};
  const FusedQueries fused(queries, d);
  // Stops at the last whole row the data holds: 10 floats with d = 4 give 2 rows. The division
  // needs d to be nonzero, which the caller checks.
  end = std::min<uint64_t>(end, data.size() / d);
  for (uint64_t r = begin; r < end; ++r) {
    fused_rankings(data.data() + r * d, d, fused, values.data(), kernels);
    // r counts from the start of the data, not of the chunk, so hits from different tasks can be
    // merged without adjusting positions.
    for (size_t q = 0; q < nq; ++q) lists[q].insert({r, ranking_key(values[q], metric), 0.0f, values[q]});
  }
  return lists;
}

// One query scanned front to back by one task.
std::vector<TopkHit> sequential_topk(std::span<const float> data, uint64_t n, uint64_t d, const PreparedQuery& q,
                                     size_t capacity, const F32Kernels& kernels) {
  // Starts no parallel work of its own, because it already runs inside a task that handles one
  // query among many.
  HitList list(capacity);
  uint64_t end = std::min<uint64_t>(n, data.size() / d);
  for (uint64_t r = 0; r < end; ++r) {
    float v = ranking_value(q, data.data() + r * d, d, kernels);
    list.insert({r, ranking_key(v, q.metric), 0.0f, v});
  }
  return std::move(list).finish(q.metric);
}

}  // namespace

// Adds to the lists without clearing them, so rows can be fed in over several calls. positions
// needs n entries and lists one entry per query.
void score_rows(const float* rows, uint64_t n, uint64_t d, std::span<const PreparedQuery> queries,
                std::span<const uint64_t> positions, std::span<HitList> lists, const F32Kernels& kernels) {
  const size_t nq = queries.size();
  if (nq >= 2 && nq <= kMaxFusedQueries) {
    std::array<float, kMaxFusedQueries> values{};
    const DistanceMetric metric = queries.front().metric;
    const FusedQueries fused(queries, d);
    for (uint64_t r = 0; r < n; ++r) {
      fused_rankings(rows + r * d, d, fused, values.data(), kernels);
      for (size_t q = 0; q < nq; ++q) lists[q].insert({positions[r], ranking_key(values[q], metric), 0.0f, values[q]});
    }
    return;
  }
  for (size_t q = 0; q < nq; ++q)
    for (uint64_t r = 0; r < n; ++r) {
      float v = ranking_value(queries[q], rows + r * d, d, kernels);
      lists[q].insert({positions[r], ranking_key(v, queries[q].metric), 0.0f, v});
    }
}

std::vector<std::vector<TopkHit>> f32_rows_batch_topk(std::span<const float> data, uint64_t n, uint64_t d,
                                                      std::span<const float> queries, uint64_t nq, uint64_t k,
                                                      DistanceMetric metric) {
  // Sized before any task starts, so each query's result has its own slot and tasks can write
  // without a lock.
  std::vector<std::vector<TopkHit>> out(nq);
  if (n == 0 || k == 0) return out;
  std::vector<PreparedQuery> prepared;
  prepared.reserve(nq);
  for (uint64_t q = 0; q < nq; ++q)
    prepared.push_back(prepare_query(std::vector<float>(queries.begin() + q * d, queries.begin() + (q + 1) * d), metric));
  const F32Kernels& kernels = active_kernels();
  // At least 1, since the chunk size is divided by it.
  size_t pool = std::max<size_t>(1, parallel::concurrency());
  // No list can hold more than n hits, so a huge k does not size the lists.
  size_t capacity = static_cast<size_t>(std::min(n, k));
  if (nq >= 2 && nq <= kMaxFusedQueries) {
    if (d == 0) return out;
    // Rounded up so that the chunks cover every row: n = 5 with 4 tasks gives chunks of 2, that is
    // [0,2), [2,4), [4,5), and nothing for the last task.
    uint64_t chunk = (n + pool - 1) / pool;
    std::vector<std::vector<HitList>> parts(pool);
    parallel::for_each(pool, [&](size_t t) {
      uint64_t begin = t * chunk;
      uint64_t end = std::min(n, begin + chunk);
      // A task without rows still returns nq empty lists, because the merge indexes every part by
      // query.
      parts[t] = begin < end ? multi_query_chunk_scan(data, begin, end, d, prepared, capacity, kernels)
                             : std::vector<HitList>(nq, HitList(capacity));
    });
    for (uint64_t q = 0; q < nq; ++q) {
      // A row among the best overall is also among the best of its own chunk, so merging the chunk
      // lists loses no hit.
      HitList merged(capacity);
      for (const auto& part : parts)
        for (const TopkHit& h : part[q].hits()) merged.insert(h);
      out[q] = std::move(merged).finish(metric);
    }
    return out;
  }
  // With more threads than queries, one task per query would leave threads idle, so the queries
  // run in turn and each one is split over the rows.
  if (pool > nq) {
    for (uint64_t q = 0; q < nq; ++q) out[q] = f32_rows_topk(data, n, d, prepared[q], k, kernels);
    return out;
  }
  parallel::for_each(nq, [&](size_t q) { out[q] = sequential_topk(data, n, d, prepared[q], capacity, kernels); });
  return out;
}

}  // namespace zarn::compute

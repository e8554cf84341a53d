// The k nearest of n float32 vectors laid out row after row, found in
// parallel on the data-parallel pool: one chunk of rows per pool thread, each
// with its own bounded hit list, merged in chunk order. Also the query record
// every vector search shares and the decoding of raw query bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "compute/vector_ops.h"

namespace zarn::compute {

// One search's query: its values, their squared norm (squares added left to
// right from -0.0) and, for the cosine metrics with a positive squared norm,
// the exact inverse norm (0 otherwise).
struct PreparedQuery {
  std::vector<float> values;
  float sq_norm = 0.0f;
  float inv_norm = 0.0f;
  DistanceMetric metric = DistanceMetric::L2;
};

PreparedQuery prepare_query(std::vector<float> values, DistanceMetric metric);

// One hit: the row's 0-based index in the searched data, the ordering key
// while hits are selected, the reported distance once a search returns, and
// the ranking value (smaller is nearer).
struct TopkHit {
  uint64_t row = 0;
  uint32_t key = 0;
  float distance = 0.0f;
  float ranking = 0.0f;
};

// Unsigned key ordering ranking values: the raw bits for metrics whose
// ranking values are never negative, otherwise a key that orders every
// float32 (-NaN, -inf, ..., -0, +0, ..., +inf, +NaN).
uint32_t ranking_key(float ranking, DistanceMetric metric);

// The ranking value of one row under the query's metric, from the row's
// computations against the query: `row` answers squared_l2(), l1(), linf(),
// dot() and dot_and_sq(&dot, &squared_norm).
template <class Row>
float ranking_by(const PreparedQuery& query, const Row& row) {
  switch (query.metric) {
    case DistanceMetric::L2:
    case DistanceMetric::L2Squared: return row.squared_l2();
    case DistanceMetric::L1: return row.l1();
    case DistanceMetric::LInf: return row.linf();
    case DistanceMetric::InnerProduct:
    case DistanceMetric::NegInnerProduct: return -row.dot();
    case DistanceMetric::CosineSimilarity:
    case DistanceMetric::CosineDistance: {
      float dot = 0.0f, x_sq = 0.0f;
      row.dot_and_sq(&dot, &x_sq);
      const float sim = cosine_similarity_from(dot, x_sq, query.inv_norm);
      return query.metric == DistanceMetric::CosineSimilarity ? -sim : clamp_cosine_distance(1.0f - sim);
    }
  }
  return 0.0f;
}

// The ranking value of row r (d values, compared over min(d, |q|)).
float ranking_value(const PreparedQuery& query, const float* row, size_t d, const F32Kernels& kernels);

// A list of at most `capacity` hits in ascending (key, row) order. Hits must
// be inserted in ascending row order: an equal key never displaces an
// earlier row.
class HitList {
 public:
  explicit HitList(size_t capacity) : capacity_(capacity) { hits_.reserve(capacity + 1); }
  void insert(const TopkHit& hit);
  // Replaces keys by reported distances and hands the hits over.
  std::vector<TopkHit> finish(DistanceMetric metric) &&;
  const std::vector<TopkHit>& hits() const { return hits_; }

 private:
  size_t capacity_;
  std::vector<TopkHit> hits_;
};

// The reported distance of a ranking value: the root for L2, the similarity
// for CosineSimilarity, the value itself otherwise.
float reported_distance(float ranking, DistanceMetric metric);

// The min(k, n) nearest rows of `data` (row r is data[r*d, (r+1)*d)), nearest
// first, ties to the lower row. Rows `data` does not hold whole are not
// scored. Empty when d, n, k or the query is empty. The same list for every
// pool size.
std::vector<TopkHit> f32_rows_topk(std::span<const float> data, uint64_t n, uint64_t d, const PreparedQuery& query,
                                   uint64_t k, const F32Kernels& kernels = active_kernels());

// Raw little-endian float32 bytes; nothing when the length is not a multiple
// of 4.
std::optional<std::vector<float>> f32_vec_from_le_bytes(std::string_view bytes);
// floor(len / 4) values of unaligned little-endian bytes.
std::vector<float> copy_le_f32_chunks(std::string_view bytes);

}  // namespace zarn::compute

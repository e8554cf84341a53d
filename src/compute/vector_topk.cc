/*
 * Finds the nearest rows by turning each row's comparison with the query into a float where
 * smaller is nearer, then into an unsigned key that sorts the same way. Each task scores a
 * contiguous chunk of rows into its own bounded list, and the lists are merged in chunk order so
 * that ties go to the lower row. Distances in the caller's terms are filled in only at the end.
 */
#include "compute/vector_topk.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/tasks/parallel.h"

namespace zarn::compute {

PreparedQuery prepare_query(std::vector<float> values, DistanceMetric metric) {
  PreparedQuery q;
  float sq = -0.0f;
  for (float v : values) {
    float p = v * v;
    sq += p;
  }
  q.sq_norm = sq;
  // A zero query keeps inverse norm 0 instead of dividing by zero.
  q.inv_norm = is_cosine(metric) && sq > 0.0f ? 1.0f / std::sqrt(sq) : 0.0f;
  q.values = std::move(values);
  q.metric = metric;
  return q;
}

uint32_t ranking_key(float ranking, DistanceMetric metric) {
  uint32_t b = std::bit_cast<uint32_t>(ranking);
  if (!has_signed_ranking(metric)) return b;
  // Negative floats grow in raw bits as they fall in value, so all their bits are flipped; the
  // others get the top bit set to sort above them. -2.0 gives 0x3FFFFFFF, -1.0 gives 0x407FFFFF
  // and 1.0 gives 0xBF800000.
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

namespace {

// One float32 row against the query's first m values.
struct F32Row {
  const F32Kernels& k;
  const float* row;
  const float* q;
  size_t m;
  float squared_l2() const { return k.squared_l2(row, q, m); }
  float l1() const { return k.l1(row, q, m); }
  float linf() const { return k.linf(row, q, m); }
  float dot() const { return k.dot(row, q, m); }
  void dot_and_sq(float* dot, float* sq) const { k.dot_and_sq_norm(row, q, m, dot, sq); }
};

}  // namespace

float ranking_value(const PreparedQuery& query, const float* row, size_t d, const F32Kernels& k) {
  return ranking_by(query, F32Row{k, row, query.values.data(), std::min(d, query.values.size())});
}

void HitList::insert(const TopkHit& hit) {
  if (capacity_ == 0) return;
  // In a full list an equal key is turned away, which keeps the earlier row.
  if (hits_.size() == capacity_ && hit.key >= hits_.back().key) return;
  hits_.push_back(hit);
  size_t i = hits_.size() - 1;
  // The new hit moves forward past strictly larger keys only, and the list briefly holds one hit
  // too many. With capacity 2 and keys 5, 9, inserting 5 gives 5, 5 with the newcomer second, and
  // 9 drops out.
  while (i > 0 && hits_[i].key < hits_[i - 1].key) {
    std::swap(hits_[i], hits_[i - 1]);
    --i;
  }
  if (hits_.size() > capacity_) hits_.pop_back();
}

float reported_distance(float ranking, DistanceMetric metric) {
  // L2 is ranked by squared distance, which has the same order, so only the final hits need a
  // root.
  if (metric == DistanceMetric::L2) return std::sqrt(ranking);
  if (metric == DistanceMetric::CosineSimilarity) return -ranking;
  return ranking;
}

std::vector<TopkHit> HitList::finish(DistanceMetric metric) && {
  for (TopkHit& h : hits_) h.distance = reported_distance(h.ranking, metric);
  return std::move(hits_);
}

std::vector<TopkHit> f32_rows_topk(std::span<const float> data, uint64_t n, uint64_t d, const PreparedQuery& query,
                                   uint64_t k, const F32Kernels& kernels) {
  if (d == 0 || n == 0 || k == 0 || query.values.empty()) return {};
  size_t kk = static_cast<size_t>(std::min(n, k));
  // Rows past the data's end are never scored, whatever n says.
  uint64_t whole = std::min<uint64_t>(n, data.size() / d);
  size_t tasks = std::max<size_t>(1, parallel::concurrency());
  // Rounded up so the chunks cover all n rows: 10 rows on 4 tasks give 3, 3, 3 and 1. A task whose
  // begin lies at or past the end simply runs no iterations.
  uint64_t chunk = (n + tasks - 1) / tasks;
  std::vector<HitList> lists(tasks, HitList(kk));
  parallel::for_each(tasks, [&](size_t t) {
    uint64_t begin = t * chunk;
    uint64_t end = std::min(whole, begin + chunk);
    HitList& list = lists[t];
    for (uint64_t r = begin; r < end; ++r) {
      float v = ranking_value(query, data.data() + r * d, d, kernels);
      list.insert({r, ranking_key(v, query.metric), 0.0f, v});
    }
  });
  HitList merged(kk);
  // A row among the best kk overall is also among the best kk of its chunk, so the lists suffice.
  // Chunk order presents equal keys in ascending row order, as insert needs.
  for (const HitList& l : lists)
    for (const TopkHit& h : l.hits()) merged.insert(h);
  return std::move(merged).finish(query.metric);
}

std::vector<float> copy_le_f32_chunks(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t u = 0;
    // Assembles the value from its highest byte down, so the result does not depend on host byte
    // order or alignment. Bytes 00 00 80 3F give 0x3F800000, which is 1.0. The unsigned cast
    // prevents sign extension.
    for (int b = 3; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
    out[i] = std::bit_cast<float>(u);
  }
  return out;
}

std::optional<std::vector<float>> f32_vec_from_le_bytes(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return std::nullopt;
  if constexpr (std::endian::native == std::endian::little) {
    // Aligned input on a little-endian host is copied in one block; the bytewise path gives the
    // same values.
    if (reinterpret_cast<uintptr_t>(bytes.data()) % 4 == 0) {
      std::vector<float> out(bytes.size() / 4);
      if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
      return out;
    }
  }
  return copy_le_f32_chunks(bytes);
}

}  // namespace zarn::compute

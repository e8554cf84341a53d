// The eight vector distance metrics: their names, the value each computes
// for a query and a stored vector, the ranking value every top-k search
// orders by (smaller is nearer), and the float32 kernels behind them.
//
// All arithmetic is float32 with a fixed accumulation order: 16 values per
// step in four accumulators of four lanes (fused multiply-add per lane),
// lanes folded as (a0 + a1) + (a2 + a3), then a left-to-right tail. The
// portable kernel follows the same order with scalar fused multiply-adds, so
// both kernels give bit-identical results; the machine's kernel is chosen
// once at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zarn::compute {

// The codes are fixed: query records keep them, and the cosine pair (6, 7)
// and the metrics with negative ranking values (4, 5, 6) are contiguous.
enum class DistanceMetric : uint8_t {
  L2 = 0,
  L2Squared = 1,
  L1 = 2,
  LInf = 3,
  InnerProduct = 4,
  NegInnerProduct = 5,
  CosineSimilarity = 6,
  CosineDistance = 7,
};

// The metric of a name, upper-cased first ("cosine" is CosineDistance,
// "ARRAY_DISTANCE" is L2); nothing for any other name, blanks included.
std::optional<DistanceMetric> parse_distance_metric(std::string_view name);

inline bool is_cosine(DistanceMetric m) {
  return m == DistanceMetric::CosineSimilarity || m == DistanceMetric::CosineDistance;
}
// Metrics whose ranking value may be negative: ordered by the total-order key.
inline bool has_signed_ranking(DistanceMetric m) {
  return m == DistanceMetric::InnerProduct || m == DistanceMetric::NegInnerProduct ||
         m == DistanceMetric::CosineSimilarity;
}

// 1/sqrt(v): the processor's estimate refined by one Newton-Raphson step.
float rsqrt_refined(float v);

// Kernels over m value pairs. Each kernel set gives identical results.
struct F32Kernels {
  float (*dot)(const float* r, const float* q, size_t m);
  float (*squared_l2)(const float* r, const float* q, size_t m);
  float (*l1)(const float* r, const float* q, size_t m);
  float (*linf)(const float* r, const float* q, size_t m);
  // The dot product and the squared norm of r.
  void (*dot_and_sq_norm)(const float* r, const float* q, size_t m, float* dot, float* sq_norm);
};

enum class KernelKind : uint8_t { Portable, Avx2 };

// False when this processor cannot run the kind.
bool kernel_available(KernelKind kind);
// The kernels of a kind; the portable ones when the kind is not available.
const F32Kernels& kernels_of(KernelKind kind);
// The best kernels this processor runs, chosen on first use.
const F32Kernels& active_kernels();

// 1 - sim clamped to [0, 2] (a NaN passes); the similarity of a zero vector
// is 0.
float clamp_cosine_distance(float one_minus_sim);
// sim = inv_q * (dot * rsqrt_refined(x_sq)), 0 when either norm is zero.
float cosine_similarity_from(float dot, float x_sq, float inv_q);

// The metric's plain value for q and x over min(|q|, |x|) pairs: +dot for
// InnerProduct, -dot for NegInnerProduct, the similarity, the root of L2.
// The query's inverse norm is computed here (the SQL functions' form).
float metric_value(DistanceMetric metric, std::span<const float> q, std::span<const float> x,
                   const F32Kernels& kernels = active_kernels());

}  // namespace zarn::compute

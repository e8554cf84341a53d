/*
 * Parses metric names, computes metric values and supplies the float32 kernels that the searches
 * call through a table of function pointers. The portable and AVX2 tables hold the same five
 * operations, and active_kernels settles on one table at first use. Each AVX2 kernel repeats the
 * grouping and rounding steps of its portable twin, so a change to the order of additions in one
 * must be made in the other. metric_value picks the kernel for a metric and finishes the result
 * with a root, a sign change or cosine scaling.
 */
#include "compute/vector_ops.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZARN_X86 1
#endif

namespace zarn::compute {

namespace {

// Upper-cases a name. Only the characters whose full upper-case mapping is
// made of ASCII letters can ever reach a metric name: ASCII itself, the
// dotless i, the long s and the st ligatures. Anything else keeps its bytes
// and so cannot match.
std::string upper_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    std::string_view rest = name.substr(i);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (rest.starts_with("\xC4\xB1")) {  // dotless i
      // The character takes two bytes; this extra step skips the second one, and the loop skips
      // the first.
      out += 'I', ++i;
    } else if (rest.starts_with("\xC5\xBF")) {  // long s
      out += 'S', ++i;
    } else if (rest.starts_with("\xEF\xAC\x85") || rest.starts_with("\xEF\xAC\x86")) {  // st ligatures
      // Three bytes become two letters, so two more bytes are skipped here.
      out += "ST", i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct MetricName {
  std::string_view name;
  DistanceMetric metric;
};

// Names must be written in upper case, because the lookup compares them exactly with the
// upper-cased input.
constexpr std::array<MetricName, 23> kMetricNames{{
    {"L2", DistanceMetric::L2},
    {"EUCLIDEAN", DistanceMetric::L2},
    {"L2_DISTANCE", DistanceMetric::L2},
    {"ARRAY_DISTANCE", DistanceMetric::L2},
    {"L2_SQUARED", DistanceMetric::L2Squared},
    {"SQUARED_L2", DistanceMetric::L2Squared},
    {"L1", DistanceMetric::L1},
    {"MANHATTAN", DistanceMetric::L1},
    {"L1_DISTANCE", DistanceMetric::L1},
    {"LINF", DistanceMetric::LInf},
    {"CHEBYSHEV", DistanceMetric::LInf},
    {"LINF_DISTANCE", DistanceMetric::LInf},
    {"DOT", DistanceMetric::InnerProduct},
    {"INNER_PRODUCT", DistanceMetric::InnerProduct},
    {"ARRAY_INNER_PRODUCT", DistanceMetric::InnerProduct},
    {"NEG_INNER_PRODUCT", DistanceMetric::NegInnerProduct},
    {"NEGATIVE_INNER_PRODUCT", DistanceMetric::NegInnerProduct},
    {"ARRAY_NEGATIVE_INNER_PRODUCT", DistanceMetric::NegInnerProduct},
    {"COSINE_SIMILARITY", DistanceMetric::CosineSimilarity},
    {"ARRAY_COSINE_SIMILARITY", DistanceMetric::CosineSimilarity},
    {"COSINE", DistanceMetric::CosineDistance},
    {"COSINE_DISTANCE", DistanceMetric::CosineDistance},
    {"ARRAY_COSINE_DISTANCE", DistanceMetric::CosineDistance},
}};

// ---- portable kernels: the lane order of the vector kernels, one lane at a
// time, with scalar fused multiply-adds.

float fold_lanes(const float acc[4][4]) {
  float lane[4];
  // Float addition is not associative, so this pairing has to match avx2_fold for the two kernel
  // sets to agree to the last bit.
  for (int l = 0; l < 4; ++l) lane[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

// Sum over i of x_i * y_i where factors(r_i, q_i) gives (x_i, y_i).
template <class Factors>
float portable_product_sum(const float* r, const float* q, size_t m, Factors factors) {
  float acc[4][4] = {};
  size_t blocks = m / 16;
  for (size_t b = 0; b < blocks; ++b)
    for (int a = 0; a < 4; ++a)
      for (int l = 0; l < 4; ++l) {
        // Accumulator a, lane l takes every sixteenth value: block 2, accumulator 1, lane 3 reads
        // value 32 + 4 + 3 = 39.
        size_t i = b * 16 + a * 4 + l;
        auto [x, y] = factors(r[i], q[i]);
        // Rounds once per step, as the vector fused multiply-add does; a separate multiply and add
        // would round twice.
        acc[a][l] = std::fma(x, y, acc[a][l]);
      }
  float sum = fold_lanes(acc);
  for (size_t i = blocks * 16; i < m; ++i) {
    auto [x, y] = factors(r[i], q[i]);
    // The tail multiplies and adds in two steps, like the scalar tail of the AVX2 kernels.
    float p = x * y;
    sum += p;
  }
  return sum;
}

float portable_dot(const float* r, const float* q, size_t m) {
  return portable_product_sum(r, q, m, [](float a, float b) { return std::pair{a, b}; });
}

// Passes the difference as both factors, so the squared distance shares the accumulation of the
// dot product.
float portable_squared_l2(const float* r, const float* q, size_t m) {
  return portable_product_sum(r, q, m, [](float a, float b) {
    float d = a - b;
    return std::pair{d, d};
  });
}

// Walks r once for both sums; each follows the same steps as portable_dot, so the norm equals
// portable_dot(r, r, m).
void portable_dot_and_sq_norm(const float* r, const float* q, size_t m, float* dot, float* sq_norm) {
  float acc_d[4][4] = {};
  float acc_n[4][4] = {};
  size_t blocks = m / 16;
  for (size_t b = 0; b < blocks; ++b)
    for (int a = 0; a < 4; ++a)
      for (int l = 0; l < 4; ++l) {
        size_t i = b * 16 + a * 4 + l;
        acc_d[a][l] = std::fma(r[i], q[i], acc_d[a][l]);
        acc_n[a][l] = std::fma(r[i], r[i], acc_n[a][l]);
      }
  float d = fold_lanes(acc_d);
  float n = fold_lanes(acc_n);
  for (size_t i = blocks * 16; i < m; ++i) {
    float pd = r[i] * q[i];
    float pn = r[i] * r[i];
    d += pd;
    n += pn;
  }
  *dot = d;
  *sq_norm = n;
}

float portable_l1(const float* r, const float* q, size_t m) {
  float acc[4] = {};
  size_t blocks = m / 16;
  for (size_t b = 0; b < blocks; ++b)
    for (int a = 0; a < 4; ++a) {
      size_t i = b * 16 + a * 4;
      // Each group of four is summed left to right before it joins its accumulator, which is the
      // order avx2_l1 gets by transposing.
      float g = ((std::fabs(r[i] - q[i]) + std::fabs(r[i + 1] - q[i + 1])) + std::fabs(r[i + 2] - q[i + 2])) +
                std::fabs(r[i + 3] - q[i + 3]);
      acc[a] += g;
    }
  // Folded strictly left to right, unlike fold_lanes; avx2_l1 does the same.
  float sum = ((acc[0] + acc[1]) + acc[2]) + acc[3];
  for (size_t i = blocks * 16; i < m; ++i) sum += std::fabs(r[i] - q[i]);
  return sum;
}

// The maximum is exact and |d| is never -0, so any visiting order gives the
// same value; fmax skips a NaN difference.
float portable_linf(const float* r, const float* q, size_t m) {
  // Starting at zero makes the result 0 for an empty input, and also when every difference is NaN.
  float acc = 0.0f;
  for (size_t i = 0; i < m; ++i) acc = std::fmax(acc, std::fabs(r[i] - q[i]));
  return acc;
}

// Filled by position, in the order of the F32Kernels fields. The first four kernels share one
// signature, so swapping two of them would still compile.
constexpr F32Kernels kPortable{portable_dot, portable_squared_l2, portable_l1, portable_linf,
                               portable_dot_and_sq_norm};

#ifdef ZARN_X86
// ---- AVX2/FMA kernels: four accumulators of four lanes, as the portable
// ones spell out.

#define ZARN_AVX2 __attribute__((target("avx2,fma")))

// The target attribute lets these functions use AVX2 and FMA instructions whatever the build's
// baseline is, so they may only run after kernel_available has confirmed the processor.
ZARN_AVX2 inline float avx2_fold(__m128 a0, __m128 a1, __m128 a2, __m128 a3) {
  __m128 s = _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3));
  alignas(16) float lane[4];
  _mm_store_ps(lane, s);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

ZARN_AVX2 float avx2_dot(const float* r, const float* q, size_t m) {
  // Register a0 to a3 with its four lanes stands for acc[a][l] of the portable kernel. The loads
  // are unaligned ones, so r and q need no special alignment.
  __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t blocks = m / 16;
  for (size_t b = 0; b < blocks; ++b) {
    const float* x = r + b * 16;
    const float* y = q + b * 16;
    a0 = _mm_fmadd_ps(_mm_loadu_ps(x), _mm_loadu_ps(y), a0);
    a1 = _mm_fmadd_ps(_mm_loadu_ps(x + 4), _mm_loadu_ps(y + 4), a1);
    a2 = _mm_fmadd_ps(_mm_loadu_ps(x + 8), _mm_loadu_ps(y + 8), a2);
    a3 = _mm_fmadd_ps(_mm_loadu_ps(x + 12), _mm_loadu_ps(y + 12), a3);
  }
  float sum = avx2_fold(a0, a1, a2, a3);
  // With m = 20 one block covers values 0 to 15 and this loop adds the last 4, each product
  // rounded before it is added.
  for (size_t i = blocks * 16; i < m; ++i)
    sum = _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(sum), _mm_mul_ss(_mm_set_ss(r[i]), _mm_set_ss(q[i]))));
  return sum;
}

ZARN_AVX2 float avx2_squared_l2(const float* r, const float* q, size_t m) {
  __m128 a[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  size_t blocks = m / 16;
  for (size_t b = 0; b < blocks; ++b)
    for (int g = 0; g < 4; ++g) {
      __m128 d = _mm_sub_ps(_mm_loadu_ps(r + b * 16 + g * 4), _mm_loadu_ps(q + b * 16 + g * 4));
      // The difference goes in as both factors, as in portable_squared_l2.
      a[g] = _mm_fmadd_ps(d, d, a[g]);
    }
  float sum = avx2_fold(a[0], a[1], a[2], a[3]);
  for (size_t i = blocks * 16; i < m; ++i) {
    __m128 d = _mm_sub_ss(_mm_set_ss(r[i]), _mm_set_ss(q[i]));
    sum = _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(sum), _mm_mul_ss(d, d)));
  }
  return sum;
}

ZARN_AVX2 void avx2_dot_and_sq_norm(const float* r, const float* q, size_t m, float* dot, float* sq_norm) {
  __m128 d[4], n[4];
  for (int g = 0; g < 4; ++g) d[g] = n[g] = _mm_setzero_ps();
  size_t blocks = m / 16;
  for (size_t b = 0; b < blocks; ++b)
    for (int g = 0; g < 4; ++g) {
      // Loaded once and used for both the product with q and the square.
      __m128 x = _mm_loadu_ps(r + b * 16 + g * 4);
      d[g] = _mm_fmadd_ps(x, _mm_loadu_ps(q + b * 16 + g * 4), d[g]);
      n[g] = _mm_fmadd_ps(x, x, n[g]);
    }
  float sd = avx2_fold(d[0], d[1], d[2], d[3]);
  float sn = avx2_fold(n[0], n[1], n[2], n[3]);
  for (size_t i = blocks * 16; i < m; ++i) {
    __m128 x = _mm_set_ss(r[i]);
    sd = _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(sd), _mm_mul_ss(x, _mm_set_ss(q[i]))));
    sn = _mm_cvtss_f32(_mm_add_ss(_mm_set_ss(sn), _mm_mul_ss(x, x)));
  }
  *dot = sd;
  *sq_norm = sn;
}

// -0.0f has only the sign bit set, so the and-not clears the sign of each lane and leaves the
// rest, NaN included, as it is.
ZARN_AVX2 inline __m128 avx2_abs(__m128 v) { return _mm_andnot_ps(_mm_set1_ps(-0.0f), v); }

ZARN_AVX2 float avx2_l1(const float* r, const float* q, size_t m) {
  // Lane g of acc is accumulator g; transposing the four groups of a block
  // lets one vector add sum each group left to right.
  __m128 acc = _mm_setzero_ps();
  size_t blocks = m / 16;
  for (size_t b = 0; b < blocks; ++b) {
    __m128 v[4];
    for (int g = 0; g < 4; ++g)
      v[g] = avx2_abs(_mm_sub_ps(_mm_loadu_ps(r + b * 16 + g * 4), _mm_loadu_ps(q + b * 16 + g * 4)));
    // Afterwards v[j] holds value j of all four groups, and lane g belongs to group g, so the
    // additions below sum each group in order.
    _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
    acc = _mm_add_ps(acc, _mm_add_ps(_mm_add_ps(_mm_add_ps(v[0], v[1]), v[2]), v[3]));
  }
  alignas(16) float lane[4];
  _mm_store_ps(lane, acc);
  float sum = ((lane[0] + lane[1]) + lane[2]) + lane[3];
  for (size_t i = blocks * 16; i < m; ++i) sum += std::fabs(r[i] - q[i]);
  return sum;
}

ZARN_AVX2 float avx2_linf(const float* r, const float* q, size_t m) {
  // max_ps answers its second operand when either is NaN: a NaN difference
  // leaves the accumulator as it was.
  __m128 acc = _mm_setzero_ps();
  size_t i = 0;
  // Steps by 4 rather than 16, since a maximum does not depend on grouping: m = 10 takes two steps
  // and leaves values 8 and 9 to the tail.
  for (; i + 4 <= m; i += 4) acc = _mm_max_ps(avx2_abs(_mm_sub_ps(_mm_loadu_ps(r + i), _mm_loadu_ps(q + i))), acc);
  alignas(16) float lane[4];
  _mm_store_ps(lane, acc);
  float out = std::fmax(std::fmax(std::fmax(lane[0], lane[1]), lane[2]), lane[3]);
  for (; i < m; ++i) out = std::fmax(out, std::fabs(r[i] - q[i]));
  return out;
}

constexpr F32Kernels kAvx2{avx2_dot, avx2_squared_l2, avx2_l1, avx2_linf, avx2_dot_and_sq_norm};
#endif

}  // namespace

// Only a full match counts; blanks are not trimmed, so a padded name finds nothing.
std::optional<DistanceMetric> parse_distance_metric(std::string_view name) {
  std::string upper = upper_name(name);
  for (const MetricName& m : kMetricNames)
    if (m.name == upper) return m.metric;
  return std::nullopt;
}

// Needs v > 0: for zero the estimate is infinite and the refinement gives NaN, so callers test for
// a zero norm first.
float rsqrt_refined(float v) {
#ifdef ZARN_X86
  float e = _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(v)));
#else
  // An estimate of the precision of the x86 one (about 12 bits).
  float e = 1.0f / std::sqrt(v);
#endif
  float t = v * e;
  // Newton's step e * (3 - v * e * e) / 2. For v = 4 and e = 0.49, t is 1.96, s is 1.0198 and the
  // result is about 0.4997, much nearer to 0.5.
  float s = std::fma(-t, e, 3.0f) * 0.5f;
  return e * s;
}

bool kernel_available(KernelKind kind) {
  if (kind == KernelKind::Portable) return true;
#ifdef ZARN_X86
  // Both features are required because the kernels are compiled for both, and AVX2 support alone
  // does not promise FMA.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return avx2;
#else
  return false;
#endif
}

// The tables are constants that live for the whole run, so callers may keep the reference.
const F32Kernels& kernels_of(KernelKind kind) {
#ifdef ZARN_X86
  if (kind == KernelKind::Avx2 && kernel_available(kind)) return kAvx2;
#endif
  return kPortable;
}

const F32Kernels& active_kernels() {
  // Asks for AVX2 and relies on kernels_of to fall back to the portable table.
  static const F32Kernels& chosen = kernels_of(KernelKind::Avx2);
  return chosen;
}

float clamp_cosine_distance(float v) {
  // Rounding can push a similarity just above 1 and the distance below 0. Both comparisons are
  // false for NaN, which is why it passes through.
  if (v < 0.0f) v = 0.0f;
  if (v > 2.0f) v = 2.0f;
  return v;
}

float cosine_similarity_from(float dot, float x_sq, float inv_q) {
  // Has to come before the rsqrt_refined call, which has no valid result for a zero norm.
  if (inv_q == 0.0f || x_sq == 0.0f) return 0.0f;
  float scaled = dot * rsqrt_refined(x_sq);
  return inv_q * scaled;
}

float metric_value(DistanceMetric metric, std::span<const float> q, std::span<const float> x,
                   const F32Kernels& k) {
  // The longer vector's extra values are ignored, in the norms as well.
  size_t m = std::min(q.size(), x.size());
  const float* qp = q.data();
  const float* xp = x.data();
  switch (metric) {
    case DistanceMetric::L2:
      return std::sqrt(k.squared_l2(xp, qp, m));
    case DistanceMetric::L2Squared:
      return k.squared_l2(xp, qp, m);
    case DistanceMetric::L1:
      return k.l1(xp, qp, m);
    case DistanceMetric::LInf:
      return k.linf(xp, qp, m);
    case DistanceMetric::InnerProduct:
      return k.dot(xp, qp, m);
    case DistanceMetric::NegInnerProduct:
      return -k.dot(xp, qp, m);
    case DistanceMetric::CosineSimilarity:
    case DistanceMetric::CosineDistance: {
      // The query's norm is taken over the same m values as the dot product. For q = (3, 4) and x
      // = (4, 3), q_sq is 25, inv_q 0.2 and the dot product 24, so the similarity is about 0.96
      // and the distance about 0.04.
      float q_sq = k.dot(qp, qp, m);
      float inv_q = q_sq > 0.0f ? 1.0f / std::sqrt(q_sq) : 0.0f;
      float dot = 0.0f, x_sq = 0.0f;
      // x goes first because the kernel returns the squared norm of its first argument.
      k.dot_and_sq_norm(xp, qp, m, &dot, &x_sq);
      float sim = cosine_similarity_from(dot, x_sq, inv_q);
      return metric == DistanceMetric::CosineSimilarity ? sim : clamp_cosine_distance(1.0f - sim);
    }
  }
  // Reached only when metric holds a value outside the eight enumerators.
  return 0.0f;
}

}  // namespace zarn::compute

/*
 * Computes the value a search sorts by from the stored bytes of one vector row, negating dot
 * products and cosine similarity so that smaller means nearer. CodeScorer::make turns away the
 * codec and metric pairs that have no formula here. The constructor then does the work that
 * depends on the query alone, such as lookup tables, the rotated query and 8-bit codes, and
 * ranking reads those for each row. The scorer keeps a pointer to the PreparedQuery, which must
 * outlive it. Float16 rows instead go through a set of kernels picked by processor support, and
 * Bit1 rows can first be thinned out by Hamming distance.
 */
#include "compute/code_scoring.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "compute/turboquant.h"
#include "compute/vector_quantization.h"

namespace zarn::compute {

namespace {

// Copies the bytes because a float inside a payload need not be aligned, and reading it through a
// cast pointer would break the aliasing rules.
float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// Halves are stored low byte first: the bytes 0x00 0x3C give 0x3C00, which is 1.0.
float half_at(const uint8_t* row, size_t i) {
  return f16_to_f32(static_cast<uint16_t>(row[2 * i] | (row[2 * i + 1] << 8)));
}

// The five half-precision computations of one row: squared L2, L1, LInf,
// dot, and dot with the row's squared norm.
struct HalfKernels {
  float (*squared_l2)(const uint8_t* row, const float* q, size_t d);
  float (*l1)(const uint8_t* row, const float* q, size_t d);
  float (*linf)(const uint8_t* row, const float* q, size_t d);
  float (*dot)(const uint8_t* row, const float* q, size_t d);
  void (*dot_and_sq)(const uint8_t* row, const float* q, size_t d, float* dot, float* sq);
};

// Portable: four accumulators for the dot and squared L2 (element 4s + j into
// accumulator j), one in index order for the others.
template <bool Squared>
float portable_sum4(const uint8_t* row, const float* q, size_t d) {
  // Each term rounded before it is added.
  auto term = [&](size_t i) {
    const float x = half_at(row, i);
    if constexpr (Squared) {
      const float diff = q[i] - x;
      return diff * diff;
    } else {
      return q[i] * x;
    }
  };
  float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // With d = 10 there are two steps for elements 0 to 7; elements 8 and 9 are added after the
  // accumulators have been folded together.
  const size_t steps = d / 4;
  for (size_t s = 0; s < steps; ++s)
    for (size_t j = 0; j < 4; ++j) acc[j] += term(4 * s + j);
  // Float addition is not associative, so another order of these additions could change the last
  // bits of the result.
  float r = ((acc[0] + acc[1]) + acc[2]) + acc[3];
  for (size_t i = steps * 4; i < d; ++i) r += term(i);
  return r;
}

float portable_sql2(const uint8_t* row, const float* q, size_t d) { return portable_sum4<true>(row, q, d); }
float portable_dot(const uint8_t* row, const float* q, size_t d) { return portable_sum4<false>(row, q, d); }

float portable_l1(const uint8_t* row, const float* q, size_t d) {
  float r = 0.0f;
  for (size_t i = 0; i < d; ++i) r += std::fabs(q[i] - half_at(row, i));
  return r;
}

float portable_linf(const uint8_t* row, const float* q, size_t d) {
  float r = 0.0f;
  for (size_t i = 0; i < d; ++i) {
    float v = std::fabs(q[i] - half_at(row, i));
    if (!std::isnan(v) && v > r) r = v;
  }
  return r;
}

void portable_dot_and_sq(const uint8_t* row, const float* q, size_t d, float* dot, float* sq) {
  float a = 0.0f, b = 0.0f;
  for (size_t i = 0; i < d; ++i) {
    float x = half_at(row, i);
    float p = q[i] * x, s = x * x;
    a += p;
    b += s;
  }
  *dot = a;
  *sq = b;
}

constexpr HalfKernels kPortable{portable_sql2, portable_l1, portable_linf, portable_dot, portable_dot_and_sq};

// Lets the marked functions use these instructions while the rest of the file still runs on
// processors without them. They may be called only after half_kernels_available has confirmed
// support.
#define ZARN_F16C __attribute__((target("f16c,fma,avx")))

// Vector family: steps of 8 halves widened by the hardware, elements 0-3 and
// 4-7 of each step in two 4-lane accumulators, lanes added as
// (0 + 1) + (2 + 3), the d mod 8 remaining elements one at a time.
ZARN_F16C inline __m128 widen(const uint8_t* p) {
  // Loads exactly 8 bytes, four halves, at any alignment, so the last step does not read past the
  // end of the row.
  return _mm_cvtph_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

ZARN_F16C inline float lanes_sum(__m128 lo, __m128 hi) {
  alignas(16) float l[4];
  // Lane j now holds the terms of elements j and j + 4 of the steps.
  _mm_store_ps(l, _mm_add_ps(lo, hi));
  return (l[0] + l[1]) + (l[2] + l[3]);
}

ZARN_F16C float f16c_sql2(const uint8_t* row, const float* q, size_t d) {
  __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
  size_t steps = d / 8;
  for (size_t s = 0; s < steps; ++s) {
    // A half takes two bytes, so step s starts at element 8s and byte 16s: step 1 pairs q[8..11]
    // with row bytes 16 to 23.
    __m128 dl = _mm_sub_ps(_mm_loadu_ps(q + 8 * s), widen(row + 16 * s));
    __m128 dh = _mm_sub_ps(_mm_loadu_ps(q + 8 * s + 4), widen(row + 16 * s + 8));
    // The fused operation rounds once where the portable kernel rounds product and sum separately,
    // one reason why the two sets can differ in the last bits.
    lo = _mm_fmadd_ps(dl, dl, lo);
    hi = _mm_fmadd_ps(dh, dh, hi);
  }
  float r = lanes_sum(lo, hi);
  for (size_t i = steps * 8; i < d; ++i) {
    float diff = q[i] - half_at(row, i);
    float p = diff * diff;
    r += p;
  }
  return r;
}

ZARN_F16C float f16c_dot(const uint8_t* row, const float* q, size_t d) {
  __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
  size_t steps = d / 8;
  for (size_t s = 0; s < steps; ++s) {
    lo = _mm_fmadd_ps(_mm_loadu_ps(q + 8 * s), widen(row + 16 * s), lo);
    hi = _mm_fmadd_ps(_mm_loadu_ps(q + 8 * s + 4), widen(row + 16 * s + 8), hi);
  }
  float r = lanes_sum(lo, hi);
  for (size_t i = steps * 8; i < d; ++i) {
    float p = q[i] * half_at(row, i);
    r += p;
  }
  return r;
}

// The lane-wise maximum with a NaN on either side kept.
ZARN_F16C inline __m128 max_keep_nan(__m128 a, __m128 b) {
  __m128 nan = _mm_cmpunord_ps(a, b);
  // _mm_max_ps returns its second operand when either is NaN, which would drop a NaN held in a.
  // Setting the NaN bits over the result keeps that lane NaN whatever the maximum was.
  return _mm_or_ps(_mm_max_ps(a, b), _mm_and_ps(nan, _mm_set1_ps(std::nanf(""))));
}

// abs(q - x) over the steps of 8, folded into the two accumulators by
// addition (L1) or by the maximum (LInf).
template <bool Max>
ZARN_F16C void fold_abs_differences(const uint8_t* row, const float* q, size_t steps, __m128& lo, __m128& hi) {
  // Clears the sign bit of each lane, which is the absolute value without a branch.
  const __m128 mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  // A lambda is a function of its own, so it carries the target attribute itself to match the
  // function around it.
  auto fold = [](__m128 acc, __m128 v) ZARN_F16C { return Max ? max_keep_nan(acc, v) : _mm_add_ps(acc, v); };
  for (size_t s = 0; s < steps; ++s) {
    lo = fold(lo, _mm_and_ps(mask, _mm_sub_ps(_mm_loadu_ps(q + 8 * s), widen(row + 16 * s))));
    hi = fold(hi, _mm_and_ps(mask, _mm_sub_ps(_mm_loadu_ps(q + 8 * s + 4), widen(row + 16 * s + 8))));
  }
}

ZARN_F16C float f16c_l1(const uint8_t* row, const float* q, size_t d) {
  __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
  const size_t steps = d / 8;
  fold_abs_differences<false>(row, q, steps, lo, hi);
  float r = lanes_sum(lo, hi);
  for (size_t i = steps * 8; i < d; ++i) r += std::fabs(q[i] - half_at(row, i));
  return r;
}

ZARN_F16C float f16c_linf(const uint8_t* row, const float* q, size_t d) {
  __m128 lo = _mm_setzero_ps(), hi = _mm_setzero_ps();
  const size_t steps = d / 8;
  fold_abs_differences<true>(row, q, steps, lo, hi);
  alignas(16) float l[4];
  _mm_store_ps(l, max_keep_nan(lo, hi));
  float r = 0.0f;
  for (float v : l) r = std::isnan(r) || std::isnan(v) ? std::nanf("") : std::max(r, v);
  for (size_t i = steps * 8; i < d; ++i) {
    float v = std::fabs(q[i] - half_at(row, i));
    if (!std::isnan(v) && v > r) r = v;
  }
  return r;
}

ZARN_F16C void f16c_dot_and_sq(const uint8_t* row, const float* q, size_t d, float* dot, float* sq) {
  __m128 dlo = _mm_setzero_ps(), dhi = _mm_setzero_ps(), slo = _mm_setzero_ps(), shi = _mm_setzero_ps();
  size_t steps = d / 8;
  for (size_t s = 0; s < steps; ++s) {
    // Each half is widened once and used for both sums, which is the gain over two separate
    // passes.
    __m128 xl = widen(row + 16 * s), xh = widen(row + 16 * s + 8);
    dlo = _mm_fmadd_ps(_mm_loadu_ps(q + 8 * s), xl, dlo);
    dhi = _mm_fmadd_ps(_mm_loadu_ps(q + 8 * s + 4), xh, dhi);
    slo = _mm_fmadd_ps(xl, xl, slo);
    shi = _mm_fmadd_ps(xh, xh, shi);
  }
  float a = lanes_sum(dlo, dhi), b = lanes_sum(slo, shi);
  for (size_t i = steps * 8; i < d; ++i) {
    float x = half_at(row, i);
    float p = q[i] * x, s = x * x;
    a += p;
    b += s;
  }
  *dot = a;
  *sq = b;
}

constexpr HalfKernels kF16c{f16c_sql2, f16c_l1, f16c_linf, f16c_dot, f16c_dot_and_sq};

// One half-precision row against the query.
struct HalfRow {
  // Refers to one of the two constant kernel tables and borrows the row and query pointers, so it
  // is meant to live no longer than the call that scores the row.
  const HalfKernels& k;
  const uint8_t* row;
  const float* q;
  size_t d;
  float squared_l2() const { return k.squared_l2(row, q, d); }
  float l1() const { return k.l1(row, q, d); }
  float linf() const { return k.linf(row, q, d); }
  float dot() const { return k.dot(row, q, d); }
  void dot_and_sq(float* dot, float* sq) const { k.dot_and_sq(row, q, d, dot, sq); }
};

const HalfKernels& half_kernels(HalfKernelKind kind) {
  // Support is checked again here, so asking for F16c on a processor without it gives the portable
  // kernels instead of an illegal instruction.
  return kind == HalfKernelKind::F16c && half_kernels_available(kind) ? kF16c : kPortable;
}

HalfKernelKind best_half_kind() {
  // Settled on first use and then shared by the scorers that follow.
  static const HalfKernelKind kind =
      half_kernels_available(HalfKernelKind::F16c) ? HalfKernelKind::F16c : HalfKernelKind::Portable;
  return kind;
}

// The ranking value of a cosine metric from a row's dot product and squared
// norm: the root and the division correctly rounded.
float cosine_ranking(DistanceMetric metric, float dot, float x_sq, float inv_q) {
  // A row of zero length gets a = 0 and so similarity 0, a distance of 1, rather than a division
  // by zero. The comparison is also false for a NaN.
  float a = x_sq > 0.0f ? 1.0f / std::sqrt(x_sq) : 0.0f;
  // With dot = 3, x_sq = 4 and inv_q = 0.2, a is 0.5 and sim is 0.3: the similarity metric ranks
  // by -0.3, the distance by 0.7.
  float sim = inv_q == 0.0f || a == 0.0f ? 0.0f : (dot * a) * inv_q;
  return metric == DistanceMetric::CosineSimilarity ? -sim : clamp_cosine_distance(1.0f - sim);
}

// Both metrics rank by the squared distance, since taking the root would not change the order.
bool is_l2(DistanceMetric m) { return m == DistanceMetric::L2 || m == DistanceMetric::L2Squared; }

// max(0, v), also 0 for a NaN.
float non_negative(float v) { return v > 0.0f ? v : 0.0f; }

// Differing bits of two bit areas of `bytes` bytes, the last byte masked:
// 64-bit words while they last, then bytes. Written twice, with and without
// the popcount instruction, one chosen at run time.
#define ZARN_HAMMING_BODY(COUNT)                                                  \
  uint32_t n = 0;                                                                 \
  const size_t body = bytes - 1; /* every byte but the last, which is masked */ \
  size_t i = 0;                                                                   \
  for (; i + 8 <= body; i += 8) {                                                 \
    uint64_t x, y;                                                                \
    std::memcpy(&x, a + i, 8);                                                    \
    std::memcpy(&y, b + i, 8);                                                    \
    n += static_cast<uint32_t>(COUNT(x ^ y));                                     \
  }                                                                               \
  for (; i < body; ++i) n += static_cast<uint32_t>(COUNT(uint64_t{static_cast<uint8_t>(a[i] ^ b[i])})); \
  return n + static_cast<uint32_t>(COUNT(uint64_t{static_cast<uint8_t>((a[body] ^ b[body]) & last_mask)}));

// Needs bytes >= 1, because the last byte is handled apart. With d = 68 there are 9 bytes and the
// mask is 0x0f: one 64-bit word, no single bytes, then four bits of the last byte.
uint32_t hamming_portable(const uint8_t* a, const uint8_t* b, size_t bytes, uint8_t last_mask) {
  ZARN_HAMMING_BODY(std::popcount)
}

__attribute__((target("popcnt"))) uint32_t hamming_popcnt(const uint8_t* a, const uint8_t* b, size_t bytes,
                                                          uint8_t last_mask) {
  // Under this target the builtin can become a single instruction, so the caller must have checked
  // for popcnt first.
  ZARN_HAMMING_BODY(__builtin_popcountll)
}

#undef ZARN_HAMMING_BODY

}  // namespace

bool half_kernels_available(HalfKernelKind kind) {
  if (kind == HalfKernelKind::Portable) return true;
  // The kernels are compiled for the three extensions together, so one missing flag rules out the
  // whole set.
  static const bool f16c = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("fma") &&
                           __builtin_cpu_supports("avx");
  return f16c;
}

float f16_ranking_value(const PreparedQuery& query, const uint8_t* row, HalfKernelKind kind) {
  return ranking_by(query, HalfRow{half_kernels(kind), row, query.values.data(), query.values.size()});
}

uint64_t hamming_candidates(uint64_t k) {
  // The test comes before the multiplication, so 8 * k cannot wrap. k = 5 gives 64 and k = 10
  // gives 80.
  return k > std::numeric_limits<uint64_t>::max() / 8 ? std::numeric_limits<uint64_t>::max()
                                                      : std::max<uint64_t>(64, 8 * k);
}

// Walks the buckets from the nearest outwards. Rows within a bucket are in the order offered, so
// cutting the last one short favours earlier rows. With capacity 3, bucket 0 holding {7} and
// bucket 2 holding {1, 4, 9}, it takes 7, 1 and 4 and returns 1, 4, 7.
std::vector<uint64_t> HammingShortlist::rows() const {
  std::vector<uint64_t> out;
  for (const std::vector<uint64_t>& bucket : buckets_) {
    if (out.size() >= capacity_) break;
    const size_t take = std::min(bucket.size(), capacity_ - out.size());
    out.insert(out.end(), bucket.begin(), bucket.begin() + static_cast<std::ptrdiff_t>(take));
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint32_t CodeScorer::hamming(const uint8_t* payload) const {
  // Skips the 4-byte scale ahead of the sign bits. Call it only when hamming_prefilter() is true,
  // as hamming_ stays null otherwise.
  return hamming_(signs_.data(), payload + 4, signs_.size(), last_mask_);
}

std::optional<CodeScorer> CodeScorer::make(VectorCodec codec, const PreparedQuery& query) {
  const DistanceMetric m = query.metric;
  // L1 and LInf need the absolute difference at each element, which cannot be put together from
  // dot products and squared lengths.
  const bool code_metric = m != DistanceMetric::L1 && m != DistanceMetric::LInf;
  const uint64_t d = query.values.size();
  switch (codec) {
    case VectorCodec::Float16: return CodeScorer(codec, query);
    case VectorCodec::BFloat16:
    case VectorCodec::Int8:
    case VectorCodec::UInt8:
      if (code_metric) return CodeScorer(codec, query);
      return std::nullopt;
    case VectorCodec::Bit1:
      if (code_metric) return CodeScorer(codec, query);
      return std::nullopt;
    // The query's padding is zero before rotation, so a dot product is unaffected by what a row
    // reconstructs there, but the row's length is not. With d = 96, padded to 128, the plain dot
    // product is accepted while L2 and cosine are refused; with d = 128 they are accepted too.
    case VectorCodec::TurboQuant2:
    case VectorCodec::TurboQuant3:
    case VectorCodec::TurboQuant4:
      // The squared length of a padded reconstruction counts the padding.
      if (d == 0 || !code_metric || ((is_l2(m) || is_cosine(m)) && !std::has_single_bit(d))) return std::nullopt;
      return CodeScorer(codec, query);
    default: return std::nullopt;
  }
}

CodeScorer::CodeScorer(VectorCodec codec, const PreparedQuery& query)
    : codec_(codec), query_(&query), half_(best_half_kind()) {
  // Starting from -0.0 leaves the first value as it is, its sign included; +0.0 would turn a sum
  // of negative zeros positive.
  float w = -0.0f;
  for (float v : query.values) w += v;
  sum_ = w;
  const size_t d = query.values.size();
  if (codec == VectorCodec::Bit1) {
    const size_t bytes = (d + 7) / 8;
    // One row of 256 sums per sign byte: d = 1024 gives 128 rows, or 32,768 floats.
    table_.assign(bytes * 256, 0.0f);
    for (size_t j = 0; j < bytes; ++j)
      for (unsigned b = 0; b < 256; ++b) {
        float t = 0.0f;
        // Stopping at d leaves padding bits out of the sum, so their value in a payload has no
        // effect on the ranking.
        for (size_t k = 0; k < 8 && 8 * j + k < d; ++k) {
          const float v = query.values[8 * j + k];
          // For query values 1, 2, 3 the byte 0b101 stands for the signs +, -, + and gives 1 - 2 +
          // 3 = 2.
          t += (b >> k) & 1 ? v : -v;
        }
        table_[j * 256 + b] = t;
      }
    // Filling signs_ is what makes hamming_prefilter() true, so this condition decides whether the
    // prefilter is used.
    if (is_l2(query.metric) && d >= 64) {
      signs_.assign(bytes, 0);
      // The negated test sets the bit for zeros of either sign and for NaN.
      for (size_t i = 0; i < d; ++i)
        if (!(query.values[i] < 0.0f)) signs_[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      // With d = 70 six bits of the last byte count and the mask is 0x3f. For a multiple of 8 the
      // default 0xff stands.
      if (d % 8 != 0) last_mask_ = static_cast<uint8_t>((1u << (d % 8)) - 1);
      static const bool popcnt = __builtin_cpu_supports("popcnt");
      hamming_ = popcnt ? hamming_popcnt : hamming_portable;
    }
  }
  if (codec == VectorCodec::TurboQuant2 || codec == VectorCodec::TurboQuant3 || codec == VectorCodec::TurboQuant4) {
    // A nonzero bits_ is also how ranking recognises a TurboQuant codec.
    bits_ = codec == VectorCodec::TurboQuant2 ? 2 : codec == VectorCodec::TurboQuant3 ? 3 : 4;
    padded_ = turboquant_padded_dimension(d);
    rotated_.assign(padded_, 0.0f);
    // The rotation preserves dot products, so rotating the query once here spares undoing the
    // rotation for each row.
    turboquant_rotate(query.values, rotated_);
    const std::span<const float> book = turboquant_codebook(bits_);
    const unsigned per_byte = 8 / bits_;
    // Whole code bytes only: 3-bit codes straddle bytes, and below one byte
    // of codes there is nothing to tabulate.
    byte_tables_ = bits_ != 3 && padded_ * bits_ >= 8;
    if (byte_tables_) {
      const uint64_t bytes = padded_ / per_byte;
      table_.assign(bytes * 256, 0.0f);
      squares_.assign(256, 0.0f);
      for (unsigned b = 0; b < 256; ++b) {
        float sq = 0.0f;
        for (unsigned t = 0; t < per_byte; ++t) {
          // Code t sits at bit t * bits_, lowest first: at 2 bits the byte 0xE4 holds the codes 0,
          // 1, 2, 3.
          const float c = book[(b >> (t * bits_)) & ((1u << bits_) - 1)];
          float p = c * c;
          sq += p;
        }
        // A squared entry depends on the code and not on its place, so one table of 256 serves all
        // code bytes, while the dot table needs a row per byte.
        squares_[b] = sq;
        for (uint64_t j = 0; j < bytes; ++j) {
          float g = 0.0f;
          for (unsigned t = 0; t < per_byte; ++t) {
            float p = book[(b >> (t * bits_)) & ((1u << bits_) - 1)] * rotated_[j * per_byte + t];
            g += p;
          }
          table_[j * 256 + b] = g;
        }
      }
    }
  }
  if ((codec == VectorCodec::Int8 || codec == VectorCodec::UInt8) && is_l2(query.metric) &&
      query.values.size() >= 64) {
    // The query's own int8 form, by the Int8 codec's rule.
    std::vector<uint8_t> payload;
    if (encode_vector_payload(VectorCodec::Int8, query.values, payload).ok()) {
      // The payload starts with the float scale, followed by one signed byte per value.
      code_scale_ = load_f32(payload.data());
      codes_.resize(query.values.size());
      for (size_t i = 0; i < codes_.size(); ++i) codes_[i] = static_cast<int8_t>(payload[4 + i]);
    } else {
      // ranking indexes codes_ by element, so it must have full length even when encoding fails;
      // the scale then stays 0.
      codes_.assign(query.values.size(), 0);
    }
  }
}

float CodeScorer::ranking(const uint8_t* p) const {
  const PreparedQuery& query = *query_;
  const DistanceMetric m = query.metric;
  const float* q = query.values.data();
  const size_t d = query.values.size();
  if (codec_ == VectorCodec::Float16) return f16_ranking_value(query, p, half_);

  if (codec_ == VectorCodec::Bit1) {
    const float s = load_f32(p);
    float t = 0.0f;
    for (size_t j = 0; j < (d + 7) / 8; ++j) t += table_[j * 256 + p[4 + j]];
    // For the query (1, 2, 3), s = 0.5 and sign bits 0b101, t is 2 and dot is 1. The squared
    // distance is then 14 + 0.75 - 2 = 12.75, the same as 0.25 + 6.25 + 6.25 taken element by
    // element.
    const float dot = s * t;
    // The row is +-s in every place: its squared length is d * s^2.
    if (is_l2(m)) return non_negative(query.sq_norm + (s * s) * float(d) - 2.0f * dot);
    if (!is_cosine(m)) return -dot;
    return cosine_ranking(m, dot, (s * s) * float(d), query.inv_norm);
  }

  if (bits_ != 0) {
    // TurboQuant: e = norm / sqrt(P), the row being e * codebook[c_j] in the
    // rotated space, where the rotated query lies.
    const float e = load_f32(p) / std::sqrt(static_cast<float>(padded_));
    const uint8_t* area = p + 4;
    // The squared length is summed from the codes because a quantised row generally no longer has
    // exactly the stored norm.
    float dot_sum = 0.0f, square_sum = 0.0f;
    if (byte_tables_) {
      const uint64_t bytes = padded_ * bits_ / 8;
      for (uint64_t j = 0; j < bytes; ++j) {
        dot_sum += table_[j * 256 + area[j]];
        square_sum += squares_[area[j]];
      }
    } else {
      // Taken for 3-bit codes and for areas shorter than a byte, reading one code at a time; the
      // length rounds up, so four 3-bit codes take 2 bytes.
      const std::span<const float> book = turboquant_codebook(bits_);
      const std::span<const uint8_t> codes(area, (padded_ * bits_ + 7) / 8);
      for (uint64_t j = 0; j < padded_; ++j) {
        const float c = book[turboquant_code_at(codes, bits_, j)];
        float t = c * rotated_[j];
        dot_sum += t;
        float u = c * c;
        square_sum += u;
      }
    }
    const float dot = e * dot_sum;
    if (is_l2(m)) return non_negative(e * (e * square_sum) + query.sq_norm - 2.0f * dot);
    if (is_cosine(m)) return cosine_ranking(m, dot, e * (e * square_sum), query.inv_norm);
    return -dot;
  }

  if (codec_ == VectorCodec::BFloat16) {
    // acc holds squared differences under L2 and the dot product otherwise; sq is needed for
    // cosine alone.
    float acc = 0.0f, sq = 0.0f;
    for (size_t i = 0; i < d; ++i) {
      float b = bf16_to_f32(static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
      if (is_l2(m)) {
        float diff = b - q[i];
        float s = diff * diff;
        acc += s;
      } else {
        float t = b * q[i];
        acc += t;
        float s = b * b;
        sq += s;
      }
    }
    if (is_l2(m)) return acc;
    if (is_cosine(m)) return cosine_ranking(m, acc, sq, query.inv_norm);
    return -acc;
  }

  // Int8: scale s, codes c_i. UInt8: minimum lo, scale s, codes c_i.
  const bool int8 = codec_ == VectorCodec::Int8;
  const float lo = int8 ? 0.0f : load_f32(p);
  const float s = int8 ? load_f32(p) : load_f32(p + 4);
  const uint8_t* codes = p + (int8 ? 4 : 8);
  // The same byte reads differently by codec: 0xFF is -1 for Int8 and 255 for UInt8.
  auto code = [&](size_t i) { return int8 ? static_cast<float>(static_cast<int8_t>(codes[i])) : float(codes[i]); };

  if (is_l2(m) && d >= 64) {
    // Integer estimates, the sums in 64 bits: 32 would wrap past about
    // 130,000 dimensions.
    const float y = query.sq_norm;
    int64_t sq = 0, cross = 0, plain = 0;
    for (size_t i = 0; i < d; ++i) {
      // UInt8 codes are moved down by 128 to centre them on zero, and l below makes up for it.
      // With lo = 1, s = 0.5 and code 130, c is 2 and l is 65, so l + s * c = 66 = lo + s * 130.
      int64_t c = int8 ? int64_t{static_cast<int8_t>(codes[i])} : int64_t{codes[i]} - 128;
      sq += c * c;
      cross += c * int64_t{codes_[i]};
      plain += c;
    }
    const float v = code_scale_;
    // The query is taken as v * codes_[i] in the cross term alone; its squared length y is the one
    // from the float values.
    if (int8) return non_negative((y + (s * s) * float(sq)) - (v * (2 * s)) * float(cross));
    const float l = lo + 128.0f * s;
    // The sum of (l + s * c)^2 multiplied out: s^2 times the squares, d times l^2, and 2 * l * s
    // times the plain sum.
    const float norm = (s * s) * float(sq) + (l * (l * float(d)) + (2 * l * s) * float(plain));
    // The offset part of the dot product, l times the query's sum, uses float values; the rest
    // uses the 8-bit codes.
    return non_negative((y + norm) - 2.0f * (sum_ * l + (v * s) * float(cross)));
  }
  if (is_l2(m)) {
    // Below 64 dimensions codes_ is empty, so each element is decoded and compared with the float
    // query.
    float acc = 0.0f;
    for (size_t i = 0; i < d; ++i) {
      float x = int8 ? s * code(i) : lo + s * code(i);
      float diff = x - q[i];
      float t = diff * diff;
      acc += t;
    }
    return acc;
  }
  float cq = 0.0f, cc = 0.0f, c1 = 0.0f;
  for (size_t i = 0; i < d; ++i) {
    float c = code(i);
    float t = c * q[i];
    cq += t;
    float u = c * c;
    cc += u;
    c1 += c;
  }
  // With lo = 1, s = 2, codes (0, 3) and query (4, 5), the row is (1, 7): 2 * 15 + 1 * 9 = 39 = 4
  // + 35.
  const float dot = int8 ? s * cq : s * cq + lo * sum_;
  if (!is_cosine(m)) return -dot;
  // In that example 4 * 9 + 2 * 1 + 2 * 1 * 2 * 3 = 50, which is 1 + 49.
  const float x_sq = int8 ? s * (s * cc) : (s * s) * cc + (lo * (lo * float(d)) + 2 * lo * s * c1);
  return cosine_ranking(m, dot, x_sq, query.inv_norm);
}

}  // namespace zarn::compute

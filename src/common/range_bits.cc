/*
 * Packs the outcome of a bound test on each 8-byte value into one word. The exported functions
 * choose by a processor flag between an AVX2 kernel, four values a step, and a scalar loop. A
 * kernel hands its last one to three values to the scalar loop and shifts the bits into place, so
 * both must treat bounds and NaN alike.
 */
#include "common/range_bits.h"

#include <cstring>

#include <immintrin.h>

namespace zarn {

namespace {

template <class V>
uint64_t portable(const uint8_t* values, uint64_t count, V low, V high) {
  uint64_t bits = 0;
  for (uint64_t i = 0; i < count; ++i) {
    V v;
    std::memcpy(&v, values + 8 * i, sizeof v);
    // Joining the comparisons with & avoids a branch on the data. The shift is defined only for i
    // below 64, hence the limit on count.
    bits |= uint64_t((low <= v) & (v <= high)) << i;
  }
  return bits;
}

__attribute__((target("avx2"))) uint64_t ints_avx2(const uint8_t* values, uint64_t count, int64_t low,
                                                   int64_t high) {
  const __m256i lo = _mm256_set1_epi64x(low), hi = _mm256_set1_epi64x(high);
  uint64_t bits = 0, i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 8 * i));
    // AVX2 compares 64-bit integers only by signed greater-than, so this marks the values outside
    // the range. For 3 to 5, the values 2, 3, 5, 9 give 1001, inverted to 0110; the 0xF mask drops
    // the higher ones the inversion sets.
    const __m256i out = _mm256_or_si256(_mm256_cmpgt_epi64(lo, v), _mm256_cmpgt_epi64(v, hi));
    bits |= uint64_t(~_mm256_movemask_pd(_mm256_castsi256_pd(out)) & 0xF) << i;
  }
  // With 64 values i ends at 64, an undefined shift, so the guard is needed.
  if (i < count) bits |= portable<int64_t>(values + 8 * i, count - i, low, high) << i;
  return bits;
}

__attribute__((target("avx2"))) uint64_t reals_avx2(const uint8_t* values, uint64_t count, double low, double high) {
  const __m256d lo = _mm256_set1_pd(low), hi = _mm256_set1_pd(high);
  uint64_t bits = 0, i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d v = _mm256_loadu_pd(reinterpret_cast<const double*>(values + 8 * i));
    // Ordered comparisons are false for NaN, as in the scalar loop.
    const __m256d in = _mm256_and_pd(_mm256_cmp_pd(v, lo, _CMP_GE_OQ), _mm256_cmp_pd(v, hi, _CMP_LE_OQ));
    bits |= uint64_t(_mm256_movemask_pd(in)) << i;
  }
  if (i < count) bits |= portable<double>(values + 8 * i, count - i, low, high) << i;
  return bits;
}

uint64_t from_or_nan_portable(const uint8_t* values, uint64_t count, double low) {
  uint64_t bits = 0;
  for (uint64_t i = 0; i < count; ++i) {
    double v;
    std::memcpy(&v, values + 8 * i, sizeof v);
    // Negating less-than, rather than testing v >= low, lets NaN through.
    bits |= uint64_t(!(v < low)) << i;
  }
  return bits;
}

__attribute__((target("avx2"))) uint64_t from_or_nan_avx2(const uint8_t* values, uint64_t count, double low) {
  const __m256d lo = _mm256_set1_pd(low);
  uint64_t bits = 0, i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d v = _mm256_loadu_pd(reinterpret_cast<const double*>(values + 8 * i));
    bits |= uint64_t(_mm256_movemask_pd(_mm256_cmp_pd(v, lo, _CMP_NLT_UQ))) << i;
  }
  if (i < count) bits |= from_or_nan_portable(values + 8 * i, count - i, low) << i;
  return bits;
}

// Zero until initialised, so an earlier call takes the scalar loop.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

uint64_t ints_in_range(const uint8_t* values, uint64_t count, int64_t low, int64_t high) {
  return kHasAvx2 ? ints_avx2(values, count, low, high) : portable<int64_t>(values, count, low, high);
}

uint64_t reals_in_range(const uint8_t* values, uint64_t count, double low, double high) {
  return kHasAvx2 ? reals_avx2(values, count, low, high) : portable<double>(values, count, low, high);
}

uint64_t reals_from_or_nan(const uint8_t* values, uint64_t count, double low) {
  return kHasAvx2 ? from_or_nan_avx2(values, count, low) : from_or_nan_portable(values, count, low);
}

}  // namespace zarn

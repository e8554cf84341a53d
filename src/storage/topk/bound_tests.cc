/*
 * Compares up to 64 packed 8-byte values with one bound and returns a mask with one bit per value.
 * A processor check made once at start-up picks the path: the AVX2 kernels take four values per
 * step and leave the remainder to the scalar loop, which otherwise does the whole run.
 */
#include "storage/topk/bound_tests.h"

#include <cstring>

#include <immintrin.h>

namespace zarn::storage {

namespace {

template <class V>
V load(const uint8_t* at) {
  V v;
  std::memcpy(&v, at, sizeof v);  // x86 only runs the AVX2 kernels; both read little-endian here
  return v;
}

template <class V>
uint64_t portable(const uint8_t* values, uint64_t count, V bound, bool descending) {
  uint64_t bits = 0;
  if (descending) {
    // Negating `<` instead of writing `>=` sets the bit for a NaN value, because `<` is false for
    // NaN.
    for (uint64_t i = 0; i < count; ++i) bits |= uint64_t(!(load<V>(values + 8 * i) < bound)) << i;
  } else {
    for (uint64_t i = 0; i < count; ++i) bits |= uint64_t(load<V>(values + 8 * i) <= bound) << i;
  }
  return bits;
}

__attribute__((target("avx2"))) uint64_t reals_avx2(const uint8_t* values, uint64_t count, double bound,
                                                    bool descending) {
  const __m256d b = _mm256_set1_pd(bound);
  uint64_t bits = 0, i = 0;
  if (descending) {
    for (; i + 4 <= count; i += 4) {
      const __m256d v = _mm256_loadu_pd(reinterpret_cast<const double*>(values + 8 * i));
      bits |= uint64_t(_mm256_movemask_pd(_mm256_cmp_pd(v, b, _CMP_NLT_UQ))) << i;
    }
  } else {
    for (; i + 4 <= count; i += 4) {
      const __m256d v = _mm256_loadu_pd(reinterpret_cast<const double*>(values + 8 * i));
      bits |= uint64_t(_mm256_movemask_pd(_mm256_cmp_pd(v, b, _CMP_LE_OQ))) << i;
    }
  }
  // The scalar answer starts at bit 0, so it moves up by i: with count 10, the last two values
  // land in bits 8 and 9. At count 64 the guard avoids a shift by 64, which is undefined.
  if (i < count) bits |= portable<double>(values + 8 * i, count - i, bound, descending) << i;
  return bits;
}

__attribute__((target("avx2"))) uint64_t integers_avx2(const uint8_t* values, uint64_t count, int64_t bound,
                                                       bool descending) {
  const __m256i b = _mm256_set1_epi64x(bound);
  uint64_t bits = 0, i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + 8 * i));
    // descending: v >= b is !(b > v); ascending: v <= b is !(v > b).
    const __m256i after = descending ? _mm256_cmpgt_epi64(b, v) : _mm256_cmpgt_epi64(v, b);
    // 0xF drops the high ones that the inversion creates. Ascending with bound 5, the values 3, 5,
    // 7, 9 give 1100 in `after`, inverted to 0011.
    bits |= uint64_t(~_mm256_movemask_pd(_mm256_castsi256_pd(after)) & 0xF) << i;
  }
  if (i < count) bits |= portable<int64_t>(values + 8 * i, count - i, bound, descending) << i;
  return bits;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

uint64_t reals_within_bound(const uint8_t* values, uint64_t count, double bound, bool descending) {
  return kHasAvx2 ? reals_avx2(values, count, bound, descending) : portable<double>(values, count, bound, descending);
}

uint64_t integers_within_bound(const uint8_t* values, uint64_t count, int64_t bound, bool descending) {
  return kHasAvx2 ? integers_avx2(values, count, bound, descending)
                  : portable<int64_t>(values, count, bound, descending);
}

}  // namespace zarn::storage

#include "common/int_divider.h"

#include <immintrin.h>

namespace zarn {
namespace {

// For 0 <= n < 2^31 and 0 < d < 2^31, with l = ceil(log2 d) and
// m = ceil(2^(31+l) / d): n / d == (n * m) >> (31 + l), as m * d exceeds
// 2^(31+l) by less than d <= 2^l; m < 2^32, so the product fits 64 bits.
struct SmallDivider {
  uint64_t magic;
  int shift;
  uint64_t divisor;
};

SmallDivider small_divider(uint64_t d) {
  const int bits = d == 1 ? 0 : 64 - std::countl_zero(d - 1);
  const unsigned __int128 scaled = static_cast<unsigned __int128>(1) << (31 + bits);
  const auto magic = static_cast<uint64_t>((scaled + d - 1) / d);
  return {magic, 31 + bits, d};
}

// Returns the OR of the values seen, whose bits from 31 up tell a value out of range.
uint64_t small_scalar(const SmallDivider& by, const int64_t* values, uint64_t from, uint64_t count, uint32_t offset,
                      uint16_t* out) {
  uint64_t seen = 0;
  for (uint64_t r = from; r < count; ++r) {
    const auto n = static_cast<uint64_t>(values[r]);
    seen |= n;
    const uint64_t q = ((n & 0xffffffffu) * by.magic) >> by.shift;
    out[r] = static_cast<uint16_t>(n - q * by.divisor + offset);
  }
  return seen;
}

struct Avx2Divider {
  __m256i magic, divisor, add;
  __m128i shift;
};

// The slots of four values, in the low 128 bits as 32-bit numbers.
__attribute__((target("avx2"), always_inline)) inline __m256i four_slots(const Avx2Divider& by, const int64_t* at,
                                                                          __m256i& seen) {
  const __m256i low_dwords = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  seen = _mm256_or_si256(seen, n);
  const __m256i q = _mm256_srl_epi64(_mm256_mul_epu32(n, by.magic), by.shift);
  const __m256i slot = _mm256_add_epi64(_mm256_sub_epi64(n, _mm256_mul_epu32(q, by.divisor)), by.add);
  return _mm256_permutevar8x32_epi32(slot, low_dwords);
}

__attribute__((target("avx2"))) uint64_t small_avx2(const SmallDivider& small, const int64_t* values, uint64_t count,
                                                    uint32_t offset, uint16_t* out) {
  const Avx2Divider by{_mm256_set1_epi64x(static_cast<int64_t>(small.magic)),
                       _mm256_set1_epi64x(static_cast<int64_t>(small.divisor)), _mm256_set1_epi64x(offset),
                       _mm_cvtsi32_si128(small.shift)};
  __m256i seen = _mm256_setzero_si256();
  uint64_t r = 0;
  for (; r + 8 <= count; r += 8) {
    const __m256i both = _mm256_permute2x128_si256(four_slots(by, values + r, seen),
                                                  four_slots(by, values + r + 4, seen), 0x20);
    // Eight 32-bit slots to sixteen bits (they fit, so nothing saturates).
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(both, both), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r), _mm256_castsi256_si128(packed));
  }
  const __m128i folded = _mm_or_si128(_mm256_castsi256_si128(seen), _mm256_extracti128_si256(seen, 1));
  uint64_t tail[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(tail), folded);
  return tail[0] | tail[1] | small_scalar(small, values, r, count, offset, out);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

}  // namespace

bool RemainderBy::small_into(const int64_t* values, uint64_t count, uint32_t offset, uint16_t* out) const {
  constexpr uint64_t kSmall = uint64_t{1} << 31;
  if (divisor_ >= kSmall || divisor_ - 1 + offset > 0xffff) return false;
  const SmallDivider by = small_divider(divisor_);
  const uint64_t seen = kHasAvx2 ? small_avx2(by, values, count, offset, out)
                                 : small_scalar(by, values, 0, count, offset, out);
  return seen < kSmall;
}

}  // namespace zarn

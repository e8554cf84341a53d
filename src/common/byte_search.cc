#include "common/byte_search.h"

#include <array>
#include <bit>
#include <cstring>

#include <immintrin.h>

namespace zarn {

namespace {

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Candidate places [from, end) of the needle start, in 32-place steps; the
// loads reach end - 1 + the larger tested place, which the caller keeps
// inside the bytes. Returns the first place whose whole needle agrees, or
// the place where the steps stopped (at most 31 before end, untested).
template <class Whole>
__attribute__((target("avx2"))) uint64_t pairs_avx2(const uint8_t* hay, uint64_t from, uint64_t end, uint64_t first,
                                                    uint64_t second, uint8_t a, uint8_t b, bool* found,
                                                    const Whole& whole) {
  const __m256i va = _mm256_set1_epi8(static_cast<char>(a)), vb = _mm256_set1_epi8(static_cast<char>(b));
  uint64_t i = from;
  for (; i + 32 <= end; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + first));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay + i + second));
    uint32_t hits = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, va), _mm256_cmpeq_epi8(y, vb))));
    for (; hits != 0; hits &= hits - 1) {
      const uint64_t at = i + static_cast<uint64_t>(std::countr_zero(hits));
      if (whole(at)) {
        *found = true;
        return at;
      }
    }
  }
  return i;
}

}  // namespace

ByteSearcher::ByteSearcher(std::string_view needle, std::span<const uint8_t> sample) : needle_(needle) {
  // Rarer bytes in the sample first; among equals the later place, since
  // texts more often share beginnings than ends.
  std::array<uint32_t, 256> seen{};
  for (uint8_t byte : sample) ++seen[byte];
  auto rarer = [&](uint64_t p, uint64_t than) {
    const uint32_t x = seen[static_cast<uint8_t>(needle[p])], y = seen[static_cast<uint8_t>(needle[than])];
    return x < y || (x == y && p > than);
  };
  const uint64_t k = needle.size();
  first_ = k - 1;
  for (uint64_t p = 0; p < k; ++p)
    if (rarer(p, first_)) first_ = p;
  second_ = first_;
  for (uint64_t p = 0; p < k; ++p)
    if (p != first_ && (second_ == first_ || rarer(p, second_))) second_ = p;
}

bool ByteSearcher::whole_at(const uint8_t* at) const { return std::memcmp(at, needle_.data(), needle_.size()) == 0; }

uint64_t ByteSearcher::find(const uint8_t* hay, uint64_t size, uint64_t from) const {
  const uint64_t k = needle_.size();
  if (size < k || from > size - k) return size;
  const uint64_t last = size - k;  // the last place a needle can start
  const uint8_t a = static_cast<uint8_t>(needle_[first_]), b = static_cast<uint8_t>(needle_[second_]);
  uint64_t i = from;
  if (kHasAvx2) {
    // Places up to last - 31 keep every load inside the bytes (both tested
    // places lie within the needle, which ends by `size`).
    bool found = false;
    const uint64_t at = pairs_avx2(hay, i, last + 1, first_, second_, a, b, &found,
                                   [&](uint64_t p) { return whole_at(hay + p); });
    if (found) return at;
    i = at;
  }
  for (; i <= last; ++i)
    if (hay[i + first_] == a && hay[i + second_] == b && whole_at(hay + i)) return i;
  return size;
}

}  // namespace zarn

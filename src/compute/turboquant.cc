/*
 * Encodes a vector as its norm plus one small codebook index per coordinate, and turns such codes
 * back into floats. Encoding divides by the norm, rotates, and picks the nearest codebook entry;
 * packing then lays the indices end to end as bits. Decoding looks the entries up, scales them and
 * undoes the rotation. Both directions restart the same sign stream and rely on a transform that
 * is its own inverse, so neither can change without the other.
 */
#include "compute/turboquant.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>

namespace zarn::compute {
namespace {

template <size_t N>
constexpr std::array<float, N> floats_of(const std::array<uint32_t, N>& bits) {
  std::array<float, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = std::bit_cast<float>(bits[i]);
  return out;
}

constexpr auto kCodebook2 = floats_of(TURBOQUANT_CODEBOOK_2_BITS);
constexpr auto kCodebook3 = floats_of(TURBOQUANT_CODEBOOK_3_BITS);
constexpr auto kCodebook4 = floats_of(TURBOQUANT_CODEBOOK_4_BITS);

// sqrt(P) in single precision, from P converted to float.
float sqrt_of(size_t p) { return std::sqrt(static_cast<float>(p)); }

}  // namespace

std::span<const float> turboquant_codebook(unsigned bits) {
  switch (bits) {
    case 2: return kCodebook2;
    case 3: return kCodebook3;
    default: assert(bits == 4); return kCodebook4;
  }
}

// 5 becomes 8, and a power of two stays as it is.
uint64_t turboquant_padded_dimension(uint64_t d) { return std::bit_ceil(d); }

void fast_walsh_hadamard(std::span<float> v) {
  const size_t p = v.size();
  if (p == 0) return;
  // Each stage replaces pairs h apart by their sum and difference. (1, 2, 3, 4) becomes (3, -1, 7,
  // -1), then (10, -2, -4, 0), and scaling by 1/2 gives (5, -1, -2, 0).
  for (size_t h = 1; h < p; h *= 2) {
    for (size_t i = 0; i < p; i += 2 * h) {
      for (size_t j = i; j < i + h; ++j) {
        const float a = v[j];
        const float b = v[j + h];
        v[j] = a + b;
        v[j + h] = a - b;
      }
    }
  }
  // This factor preserves lengths and makes a second transform restore the input, which
  // turboquant_unrotate relies on.
  const float f = 1.0f / sqrt_of(p);
  for (float& x : v) x *= f;
}

bool TurboQuantSignStream::next() {
  // The SplitMix64 output function of the current state, then the step.
  uint64_t z = state_;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  state_ += 0x9E3779B97F4A7C15ULL;
  return (z & 1) != 0;
}

void turboquant_rotate(std::span<const float> v, std::span<float> out) {
  assert(out.size() >= v.size());
  TurboQuantSignStream flips;
  // Works in place when v is the start of out, as in turboquant_encode, because each element is
  // read before it is overwritten.
  for (size_t k = 0; k < v.size(); ++k) out[k] = flips.next() ? -v[k] : v[k];
  std::fill(out.begin() + v.size(), out.end(), 0.0f);
  fast_walsh_hadamard(out);
}

void turboquant_unrotate(std::span<float> buffer, std::span<float> out) {
  assert(buffer.size() >= out.size());
  // The steps of turboquant_rotate in reverse: transform first, then signs. The caller's buffer is
  // overwritten.
  fast_walsh_hadamard(buffer);
  TurboQuantSignStream flips;
  for (size_t k = 0; k < out.size(); ++k) out[k] = flips.next() ? -buffer[k] : buffer[k];
}

float turboquant_encode(std::span<const float> values, unsigned bits, std::span<float> scratch,
                        std::span<uint8_t> codes) {
  const size_t p = scratch.size();
  assert(codes.size() == p && p >= values.size());
  float sum = -0.0f;
  for (float x : values) sum += x * x;
  const float norm = std::sqrt(sum);

  // A zero vector has no direction to divide out. It still gets codes, but its norm of 0 decodes
  // them to zeros.
  if (sum != 0.0f) {
    // Unit-length input, rotated. The division happens before the signs.
    for (size_t k = 0; k < values.size(); ++k) scratch[k] = values[k] / norm;
    turboquant_rotate(scratch.first(values.size()), scratch);
  } else {
    std::fill(scratch.begin(), scratch.end(), 0.0f);
  }

  const std::span<const float> book = turboquant_codebook(bits);
  // Coordinates of a rotated unit vector have mean square 1/P; this brings them to the codebook's
  // scale.
  const float scale = sqrt_of(p);
  for (size_t j = 0; j < p; ++j) {
    const float v = scale * scratch[j];
    uint8_t best = 0;
    float best_gap = std::fabs(v - book[0]);
    for (size_t k = 1; k < book.size(); ++k) {
      const float gap = std::fabs(v - book[k]);
      if (gap < best_gap) {  // a tie keeps the lower index
        best_gap = gap;
        best = static_cast<uint8_t>(k);
      }
    }
    codes[j] = best;
  }
  return norm;
}

void turboquant_decode(float norm, std::span<const uint8_t> code_area, unsigned bits,
                       std::span<float> scratch, std::span<float> out) {
  const size_t p = scratch.size();
  const std::span<const float> book = turboquant_codebook(bits);
  const float e = norm / sqrt_of(p);
  for (size_t j = 0; j < p; ++j) scratch[j] = e * book[turboquant_code_at(code_area, bits, j)];
  turboquant_unrotate(scratch, out);
}

void pack_turboquant_codes(std::span<const uint8_t> codes, unsigned bits, std::span<uint8_t> area) {
  uint64_t s = 0;
  for (uint8_t code : codes) {
    // A code spans at most two bytes (bits <= 4 < 8).
    const uint16_t shifted = static_cast<uint16_t>(code << (s % 8));
    area[s / 8] |= static_cast<uint8_t>(shifted);
    // At 3 bits, code 5 at stream bit 6 shifts to 0x140: 0x40 goes into this byte and 0x01 into
    // the next.
    if ((s % 8) + bits > 8) area[s / 8 + 1] |= static_cast<uint8_t>(shifted >> 8);
    s += bits;
  }
}

uint8_t turboquant_code_at(std::span<const uint8_t> area, unsigned bits, uint64_t j) {
  const uint64_t s = j * bits;
  unsigned window = area[s / 8];
  // The next byte is read only when the code reaches into it, so the last code does not read past
  // the area.
  if ((s % 8) + bits > 8) window |= static_cast<unsigned>(area[s / 8 + 1]) << 8;
  return static_cast<uint8_t>((window >> (s % 8)) & ((1u << bits) - 1));
}

}  // namespace zarn::compute

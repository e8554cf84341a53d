// TurboQuant: a vector scaled to unit length, given pseudo-random signs and
// spread by a normalised Walsh-Hadamard transform, then stored as 2, 3 or 4
// bit codebook indices plus its norm. The payload that carries the result is
// laid out by vector_quantization.cc; the scoring code rotates queries and
// reads codes with the helpers here.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zarn::compute {

// Seeds the sign stream. Stored payloads depend on it: never change it.
inline constexpr uint64_t TURBOQUANT_SEED = 0x5A41524E54510001ULL;

// Centroids of the standard normal distribution for 4, 8 and 16 levels;
// code k selects entry k. Given by bit pattern so no parse can drift.
inline constexpr std::array<uint32_t, 4> TURBOQUANT_CODEBOOK_2_BITS = {
    0xBFC15561, 0xBEE7D2C8, 0x3EE7D2C8, 0x3FC15561};
inline constexpr std::array<uint32_t, 8> TURBOQUANT_CODEBOOK_3_BITS = {
    0xC009B97C, 0xBFAC0536, 0xBF41898B, 0xBE7AF9EC,
    0x3E7AF9EC, 0x3F41898B, 0x3FAC0536, 0x4009B97C};
inline constexpr std::array<uint32_t, 16> TURBOQUANT_CODEBOOK_4_BITS = {
    0xC02EE2BD, 0xC0046AC6, 0xBFCF1C22, 0xBFA0CC2D, 0xBF713D43, 0xBF28215C,
    0xBEC6AE5C, 0xBE037A3E, 0x3E037A3E, 0x3EC6AE5C, 0x3F28215C, 0x3F713D43,
    0x3FA0CC2D, 0x3FCF1C22, 0x40046AC6, 0x402EE2BD};

// The codebook of a bit width (2, 3 or 4), 2^bits entries in ascending order.
std::span<const float> turboquant_codebook(unsigned bits);

// P: the smallest power of two not below d (d >= 1).
uint64_t turboquant_padded_dimension(uint64_t d);

// In-place normalised Walsh-Hadamard transform of a power-of-two buffer,
// stages in natural order; nothing happens for an empty buffer.
void fast_walsh_hadamard(std::span<float> v);

// The stream of sign flips: next() answers flip(0), flip(1), ... in turn.
// Every vector starts a fresh stream from the seed.
class TurboQuantSignStream {
 public:
  bool next();

 private:
  uint64_t state_ = TURBOQUANT_SEED;
};

// R(v): v copied into `out` (P values, padding zeroed), signs applied to the
// first v.size() coordinates, then transformed.
void turboquant_rotate(std::span<const float> v, std::span<float> out);

// R^-1: transforms `buffer` (P values) in place, then writes its first
// out.size() coordinates with their signs restored to `out`.
void turboquant_unrotate(std::span<float> buffer, std::span<float> out);

// Encodes d finite values: returns the norm and fills `codes` (P entries).
// `scratch` holds P floats.
float turboquant_encode(std::span<const float> values, unsigned bits, std::span<float> scratch,
                        std::span<uint8_t> codes);

// Decodes a norm and the packed code area of P codes into out (d values).
// `scratch` holds P floats.
void turboquant_decode(float norm, std::span<const uint8_t> code_area, unsigned bits,
                       std::span<float> scratch, std::span<float> out);

// The bit stream of packed codes: code j occupies stream bits j*bits ..
// j*bits + bits - 1, least significant first; stream bit s is bit s % 8 of
// byte s / 8. `area` must hold ceil(codes.size() * bits / 8) zeroed bytes.
void pack_turboquant_codes(std::span<const uint8_t> codes, unsigned bits, std::span<uint8_t> area);
uint8_t turboquant_code_at(std::span<const uint8_t> area, unsigned bits, uint64_t j);

}  // namespace zarn::compute

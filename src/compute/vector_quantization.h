// Stored vector payloads: one row of a vector column, encoded by its codec
// into exactly vector_row_byte_width(codec, d) bytes, and decoded back.
//
// Layouts (little-endian):
//   Float32      d x f32
//   Float16      d x f16 (converted by truncation toward zero)
//   BFloat16     d x upper half of the f32 (rounded to nearest even)
//   Int8         f32 scale, d x i8 code             value = scale * code
//   UInt8        f32 minimum, f32 scale, d x u8     value = min + code * scale
//   Bit1         f32 scale, ceil(d/8) sign bytes    value = +-scale
//   TurboQuant*  f32 norm, P packed B-bit codes (see turboquant.h)
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "compute/vector_codec.h"

namespace zarn::compute {


// Appends the payload of `values` (d = values.size()) to `out`. Fails, with
// nothing appended, on d = 0, on a non-finite value, on a width error, and
// on a vector whose payload would not decode to finite values (a value too
// large for the codec, such as 65536 for Float16).
Status encode_vector_payload(VectorCodec codec, std::span<const float> values,
                             std::vector<uint8_t>& out);

// Decodes one payload of dimension d into `out` (exactly d values). Invalid
// input for a bad d; invalid data for a payload of the wrong length or one
// that decodes to non-finite values.
Status decode_vector_payload(VectorCodec codec, std::span<const uint8_t> payload, uint64_t d,
                             std::span<float> out);

// Element conversions shared with the distance kernels.
// Toward zero; 65536 and above give infinity, NaN the quiet NaN 0x7E00 with
// its sign kept.
uint16_t f32_to_f16_truncate(float x);
float f16_to_f32(uint16_t h);           // exact, subnormals normalised
uint16_t f32_to_bf16(float x);          // nearest, ties to even
inline float bf16_to_f32(uint16_t h) {
  return std::bit_cast<float>(static_cast<uint32_t>(h) << 16);
}

}  // namespace zarn::compute

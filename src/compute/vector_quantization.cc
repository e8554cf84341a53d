/*
 * Turns one vector into a stored payload and back, and converts single floats to and from 16-bit
 * formats. Encoding appends a zero-filled area to the caller's buffer, lets the codec's step fill
 * it, then decodes the result as a reader would and rolls the buffer back if a value comes out
 * non-finite. Decoding checks dimension and length first, so the per-codec steps can index the
 * payload without bounds checks of their own. Both directions share decode_checked, which keeps
 * the writer's idea of a readable row equal to the reader's.
 */
#include "compute/vector_quantization.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "compute/turboquant.h"

namespace zarn::compute {

// Payload fields are little-endian and copied in host order.
static_assert(std::endian::native == std::endian::little);

// Works on the bit fields: the exponent bias drops from 127 to 15 (a difference of 112) and the
// low 13 mantissa bits are cut off. For example 65535.0 has e = 142 and all ten kept bits set, so
// it becomes 0x7BFF, which reads back as 65504.
uint16_t f32_to_f16_truncate(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  const uint16_t sign = static_cast<uint16_t>((b >> 16) & 0x8000);
  const uint32_t e = (b >> 23) & 0xFF;
  const uint32_t m = b & 0x7FFFFF;
  if (e == 0xFF && m != 0) return sign | 0x7E00;
  if (e > 142) return sign | 0x7C00;  // 65536 and above, and infinities
  if (e >= 113) return static_cast<uint16_t>(sign | ((e - 112) << 10) | (m >> 13));
  // Below 2^-14 the half is subnormal: the implicit leading 1 is made explicit and shifted into
  // the mantissa. At e = 103 the total shift is 23, so 2^-24 becomes 1, the smallest half; at e =
  // 102 everything is shifted out and only the sign is left.
  if (e >= 102) return static_cast<uint16_t>(sign | (((m | 0x800000) >> (113 - e)) >> 13));
  return sign;
}

float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t e = (h >> 10) & 0x1F;
  const uint32_t m = h & 0x3FF;
  if (e == 0) {
    // Zero or subnormal: m * 2^-24 is exact in single precision.
    const float magnitude = static_cast<float>(m) * 0x1p-24f;
    // The sign is merged in as a bit after the multiplication, so 0x8000 reads back as -0.0.
    return std::bit_cast<float>(sign | std::bit_cast<uint32_t>(magnitude));
  }
  // A zero mantissa stays infinity, and a non-zero one stays non-zero after the shift, so NaN
  // remains NaN.
  if (e == 0x1F) return std::bit_cast<float>(sign | 0x7F800000 | (m << 13));
  return std::bit_cast<float>(sign | ((e + 112) << 23) | (m << 13));
}

uint16_t f32_to_bf16(float x) {
  const uint32_t b = std::bit_cast<uint32_t>(x);
  // Adding 0x7FFF plus the lowest kept bit carries into the upper half when the lower half is
  // above 0x8000, or equal to it with an odd upper half. So 0x3F808000 gives 0x3F80, while
  // 0x3F818000 gives 0x3F82. The carry may run into the exponent: the largest finite floats round
  // up to infinity, which the encoder's read-back then refuses.
  return static_cast<uint16_t>((b + 0x7FFF + ((b >> 16) & 1)) >> 16);
}

namespace {

// These four helpers go through memcpy because payload fields may sit at any byte offset, where a
// direct float or uint16_t access would need alignment.
float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t load_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void store_f32(uint8_t* p, float v) { std::memcpy(p, &v, 4); }
void store_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// round(r) limited to lo..hi; ties away from zero; NaN gives lo.
int rounded_code(float r, int lo, int hi) {
  const float t = std::round(r);
  // The negated comparison is what catches NaN. Both limits are applied before the cast, since
  // converting an out-of-range float to int is undefined.
  if (!(t >= static_cast<float>(lo))) return lo;
  if (t > static_cast<float>(hi)) return hi;
  return static_cast<int>(t);
}

// Relies on the numeric codec values: TurboQuant2 is 6, as in the name table below, and 6 - 4 = 2
// bits. Meaningful for the TurboQuant codecs only.
unsigned turboquant_bits(VectorCodec c) { return static_cast<unsigned>(c) - 4; }

std::string_view codec_name(VectorCodec c) {
  // Indexed by the codec's numeric value, so the order must follow the enum and a new codec needs
  // its name at the matching position.
  static constexpr std::string_view kNames[] = {
      "Float32", "Float16", "BFloat16", "Int8", "UInt8", "Bit1",
      "TurboQuant2", "TurboQuant3", "TurboQuant4"};
  return kNames[static_cast<size_t>(c)];
}

// Per-codec steps. Every `dst` is the zeroed payload area of one row.

void encode_int8_payload(std::span<const float> values, uint8_t* dst) {
  float largest = 0.0f;
  for (float x : values) largest = std::max(largest, std::fabs(x));
  // The largest magnitude maps to code 127 or -127. For {-254, 100} the scale is 2 and the codes
  // are -127 and 50.
  const float scale = largest / 127.0f;
  store_f32(dst, scale);
  // An all-zero row, or one so tiny that the division underflows, has scale 0. Returning here
  // avoids dividing by it; the codes stay at the zeros already in dst and decode to 0.
  if (scale == 0.0f) return;
  for (size_t i = 0; i < values.size(); ++i) {
    dst[4 + i] = static_cast<uint8_t>(static_cast<int8_t>(rounded_code(values[i] / scale, -127, 127)));
  }
}

void decode_int8_payload(const uint8_t* src, std::span<float> out) {
  const float scale = load_f32(src);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = scale * static_cast<float>(static_cast<int8_t>(src[4 + i]));
  }
}

void encode_uint8_payload(std::span<const float> values, uint8_t* dst) {
  // Dereferencing the iterators needs at least one value, which encode_vector_payload has checked.
  const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
  const float lo = *lo_it;
  const float hi = *hi_it;
  // The range is split into 255 steps: {10, 265, 110} gives minimum 10, scale 1 and codes 0, 255
  // and 100. A constant row gets scale 0 and decodes to the minimum everywhere. If hi - lo
  // overflows, the scale is infinite and the read-back rejects the row.
  const float scale = hi == lo ? 0.0f : (hi - lo) / 255.0f;
  store_f32(dst, lo);
  store_f32(dst + 4, scale);
  if (scale == 0.0f) return;
  for (size_t i = 0; i < values.size(); ++i) {
    dst[8 + i] = static_cast<uint8_t>(rounded_code((values[i] - lo) / scale, 0, 255));
  }
}

void decode_uint8_payload(const uint8_t* src, std::span<float> out) {
  const float lo = load_f32(src);
  const float scale = load_f32(src + 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const float step = static_cast<float>(src[8 + i]) * scale;  // rounded before the sum
    out[i] = lo + step;
  }
}

void encode_bit1_payload(std::span<const float> values, uint8_t* dst) {
  float sum = -0.0f;  // strictly in index order
  for (float x : values) sum += std::fabs(x);
  // The one stored magnitude is the mean absolute value. {1, -3} stores scale 2 and sign byte
  // 0x01, and decodes to {2, -2}.
  store_f32(dst, sum / static_cast<float>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    // A set bit means not negative, so -0.0 counts as positive. Bits fill each byte from the
    // lowest up, and the OR needs dst to start zeroed.
    if (!(values[i] < 0.0f)) dst[4 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

void decode_bit1_payload(const uint8_t* src, std::span<float> out) {
  const float scale = load_f32(src);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = (src[4 + i / 8] >> (i % 8)) & 1 ? scale : -scale;
  }
}

void encode_turboquant_payload(VectorCodec codec, std::span<const float> values, uint8_t* dst,
                               size_t width) {
  // Codes are produced for the padded dimension, not for values.size(), one per byte, and only
  // then packed into the bytes after the norm.
  const size_t p = turboquant_padded_dimension(values.size());
  std::vector<float> scratch(p);
  std::vector<uint8_t> codes(p);
  const float norm = turboquant_encode(values, turboquant_bits(codec), scratch, codes);
  store_f32(dst, norm);
  pack_turboquant_codes(codes, turboquant_bits(codec), {dst + 4, width - 4});
}

// Decodes a payload whose length has been checked against the width.
Status decode_checked(VectorCodec codec, std::span<const uint8_t> payload, std::span<float> out) {
  const uint8_t* src = payload.data();
  switch (codec) {
    case VectorCodec::Float32:
      std::memcpy(out.data(), src, out.size() * 4);
      break;
    case VectorCodec::Float16:
      for (size_t i = 0; i < out.size(); ++i) out[i] = f16_to_f32(load_u16(src + 2 * i));
      break;
    case VectorCodec::BFloat16:
      for (size_t i = 0; i < out.size(); ++i) out[i] = bf16_to_f32(load_u16(src + 2 * i));
      break;
    case VectorCodec::Int8: decode_int8_payload(src, out); break;
    case VectorCodec::UInt8: decode_uint8_payload(src, out); break;
    case VectorCodec::Bit1: decode_bit1_payload(src, out); break;
    case VectorCodec::TurboQuant2:
    case VectorCodec::TurboQuant3:
    case VectorCodec::TurboQuant4: {
      // The scratch buffer has the padded size, as in encoding, while out keeps the real
      // dimension.
      std::vector<float> scratch(turboquant_padded_dimension(out.size()));
      turboquant_decode(load_f32(src), payload.subspan(4), turboquant_bits(codec), scratch, out);
      break;
    }
  }
  // Runs after every codec, since damaged floats, scales or norms can all yield NaN or infinity.
  // By then out has been overwritten, so its contents are not to be used after an error.
  for (float v : out) {
    if (!std::isfinite(v)) return invalid_data("decoded vector contains non-finite values");
  }
  return ok_status();
}

}  // namespace

Status encode_vector_payload(VectorCodec codec, std::span<const float> values,
                             std::vector<uint8_t>& out) {
  if (values.empty()) return invalid_input("vector dimension must be greater than zero");
  for (float x : values) {
    if (!std::isfinite(x)) return invalid_input("vector values must be finite");
  }
  // Every check that can fail early comes before the resize, so out is still untouched on these
  // returns.
  ZARN_ASSIGN_OR_RETURN(const uint64_t width,
                        vector_row_byte_width(static_cast<uint8_t>(codec), values.size()));

  const size_t start = out.size();
  // resize zero-fills the new bytes, which the Bit1 OR and the early returns for scale 0 depend
  // on. It may also move the buffer, so dst is taken afterwards.
  out.resize(start + width);
  uint8_t* dst = out.data() + start;
  switch (codec) {
    case VectorCodec::Float32:
      std::memcpy(dst, values.data(), width);
      return ok_status();  // finite in, finite out: nothing to verify
    case VectorCodec::Float16:
      for (size_t i = 0; i < values.size(); ++i) store_u16(dst + 2 * i, f32_to_f16_truncate(values[i]));
      break;
    case VectorCodec::BFloat16:
      for (size_t i = 0; i < values.size(); ++i) store_u16(dst + 2 * i, f32_to_bf16(values[i]));
      break;
    case VectorCodec::Int8: encode_int8_payload(values, dst); break;
    case VectorCodec::UInt8: encode_uint8_payload(values, dst); break;
    case VectorCodec::Bit1: encode_bit1_payload(values, dst); break;
    case VectorCodec::TurboQuant2:
    case VectorCodec::TurboQuant3:
    case VectorCodec::TurboQuant4: encode_turboquant_payload(codec, values, dst, width); break;
  }

  // A value the codec cannot hold (Float16 from 65536, a scale or norm that
  // overflows) would store a row that never reads back: refuse it instead.
  std::vector<float> check(values.size());
  // This tests only that values come back finite, not how close they are: a Float16 value that
  // truncates to zero passes. On failure the buffer shrinks to its old length, keeping rows
  // appended earlier.
  if (!decode_checked(codec, {out.data() + start, width}, check).ok()) {
    out.resize(start);
    return invalid_input("vector values are too large for the {} codec", codec_name(codec));
  }
  return ok_status();
}

Status decode_vector_payload(VectorCodec codec, std::span<const uint8_t> payload, uint64_t d,
                             std::span<float> out) {
  if (d == 0 || out.size() != d) return invalid_input("invalid vector decode dimension");
  ZARN_ASSIGN_OR_RETURN(const uint64_t width,
                        vector_row_byte_width(static_cast<uint8_t>(codec), d));
  // The exact length match is the precondition of decode_checked, which reads at offsets computed
  // from the dimension alone.
  if (payload.size() != width) {
    return invalid_data("vector row has {} bytes, expected {}", payload.size(), width);
  }
  return decode_checked(codec, payload, out);
}

}  // namespace zarn::compute

/*
 * Pins the byte format of the vector codecs and the way they fail. Values go through
 * encode_vector_payload into a payload and back through decode_vector_payload; the encode_ok and
 * decode_ok helpers do this where success is expected, while the error tests call the functions
 * directly to inspect the Status. Some tests compare payloads with fixed hex, others bound the
 * round-trip error by the precision of the codec. The TurboQuant tests also exercise the rotation
 * and the code packing on their own.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "compute/turboquant.h"
#include "compute/vector_quantization.h"

namespace zarn::compute {
namespace {

using VC = VectorCodec;

// The numeric values matter as well as the names: the tests below turn a TurboQuant codec into a
// table index with int(codec) - 6, so TurboQuant2, 3 and 4 must stay 6, 7 and 8.
constexpr VC kAllCodecs[] = {VC::Float32, VC::Float16, VC::BFloat16, VC::Int8, VC::UInt8,
                             VC::Bit1, VC::TurboQuant2, VC::TurboQuant3, VC::TurboQuant4};

std::string hex(const std::vector<uint8_t>& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

std::vector<uint8_t> encode_ok(VC codec, const std::vector<float>& v) {
  std::vector<uint8_t> out;
  Status st = encode_vector_payload(codec, v, out);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  return out;
}

std::vector<float> decode_ok(VC codec, const std::vector<uint8_t>& payload, size_t d) {
  // The output must already have d elements, since decoding refuses a span whose length differs
  // from d.
  std::vector<float> out(d);
  Status st = decode_vector_payload(codec, payload, d, out);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message);
  return out;
}

std::vector<float> gaussian(size_t d, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(d);
  for (float& x : v) x = dist(gen);
  return v;
}

TEST(VectorCodec, KnownPayloads) {
  struct Case { VC codec; std::vector<float> values; std::string bytes; };
  const float bf16_tie_up = std::bit_cast<float>(0x3F81800Du);  // above the halfway point
  // Int8 stores a little-endian float step, then signed codes: the largest magnitude 1 gives
  // 1/127, and 1, -0.5, 0.25 become 127, -64, 32 (7f c0 20). UInt8 stores the minimum and a step:
  // 0 to 3 gives 3/255 and codes 0, 85, 170, 255. Bit1 stores the mean magnitude, 4/5 = 0.8 in the
  // first case, then sign bits from the low end; 1d is 11101, so only -1.5 clears its bit and -0.0
  // counts as non-negative.
  const Case cases[] = {
      {VC::Int8, {1.0f, -0.5f, 0.25f}, "0402013c7fc020"},
      {VC::UInt8, {0, 1, 2, 3}, "00000000c1c0403c0055aaff"},
      {VC::UInt8, {0, 1, 2, 3, 1.5f}, "00000000c1c0403c0055aaff80"},
      {VC::Bit1, {0.5f, -1.5f, 0.0f, -0.0f, 2.0f}, "cdcc4c3f1d"},
      {VC::Float32, {1.0f, -2.0f}, "0000803f000000c0"},
      // Truncation toward zero, never rounding to nearest.
      {VC::Float16, {65504.0f, 65535.0f, 1.000732421875f, -1.0f}, "ff7bff7b003c00bc"},
      // Subnormal halves and values below 2^-24 (signed zeros).
      {VC::Float16, {0x1p-24f, 0x1.8p-15f, 0x1p-25f, -1e-10f}, "0100000300000080"},
      // Round to nearest, ties to even.
      {VC::BFloat16, {1.00390625f, 1.01171875f, bf16_tie_up}, "803f823f823f"},
      // All-zero and constant vectors.
      {VC::Int8, {0, 0}, "000000000000"},
      {VC::UInt8, {2.5f, 2.5f}, "0000204000000000" "0000"},
      {VC::Bit1, {0, 0, 0}, "0000000007"},
  };
  // Comparing hex text makes a mismatch readable in the failure output; the codec number and first
  // value identify the case.
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode_ok(c.codec, c.values)), c.bytes) << int(c.codec) << " " << c.values[0];
  }
}

TEST(VectorCodec, FloatConversionsAreExact) {
  // Every non-NaN half widens exactly and narrows back unchanged.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // An all-ones exponent with a nonzero fraction is a NaN, which could not pass an equality
    // check on its value. Both infinities have a zero fraction and stay in the loop.
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) continue;
    const float f = f16_to_f32(static_cast<uint16_t>(h));
    ASSERT_EQ(f32_to_f16_truncate(f), h) << h;
  }
  EXPECT_EQ(f16_to_f32(0x0001), 0x1p-24f);
  EXPECT_EQ(f16_to_f32(0x7BFF), 65504.0f);
  EXPECT_TRUE(std::isinf(f16_to_f32(0xFC00)) && f16_to_f32(0xFC00) < 0);
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7E00)));
  // These two inputs straddle the overflow edge. 0x7F7F7FFF lies just below the halfway point and
  // rounds down to the largest finite value 0x7F7F; 0x7F7F8000 is an exact tie, and because 0x7F7F
  // is odd it goes to the even 0x7F80, which is infinity.
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x7F7F7FFFu)), 0x7F7F);
  EXPECT_EQ(f32_to_bf16(std::bit_cast<float>(0x7F7F8000u)), 0x7F80);
  EXPECT_EQ(bf16_to_f32(0xBF80), -1.0f);
}

TEST(VectorCodec, WidthsAndRoundTripsWithinCodecError) {
  for (size_t d : {1, 3, 8, 100, 128}) {
    const std::vector<float> v = gaussian(d, static_cast<unsigned>(d));
    // The error bounds below scale with these figures: Int8 with the largest magnitude, UInt8 with
    // the range, Bit1 with the mean magnitude and TurboQuant with the squared length.
    float largest = 0, lo = v[0], hi = v[0], norm2 = 0, abs_sum = 0;
    for (float x : v) {
      largest = std::max(largest, std::fabs(x));
      lo = std::min(lo, x);
      hi = std::max(hi, x);
      norm2 += x * x;
      abs_sum += std::fabs(x);
    }
    for (VC codec : kAllCodecs) {
      SCOPED_TRACE(testing::Message() << "codec " << int(codec) << " d " << d);
      const auto payload = encode_ok(codec, v);
      // The width function takes the raw codec number and must agree with what the encoder really
      // wrote.
      ASSERT_EQ(payload.size(), *vector_row_byte_width(static_cast<uint8_t>(codec), d));
      const auto back = decode_ok(codec, payload, d);
      double err2 = 0;
      for (size_t i = 0; i < d; ++i) {
        const float x = v[i], y = back[i];
        err2 += double(x - y) * double(x - y);
        switch (codec) {
          case VC::Float32: EXPECT_EQ(y, x); break;
          case VC::Float16:
            EXPECT_LE(std::fabs(y), std::fabs(x));  // truncation toward zero
            // Truncation drops less than one unit of the 10-bit fraction, a relative error below
            // 2^-10. Subnormal halves have a fixed spacing of 2^-24 instead, so the bound cannot
            // shrink beneath that.
            EXPECT_LE(std::fabs(x - y), std::max(std::fabs(x) * 0x1p-10f, 0x1p-24f));
            break;
          // Rounding to the nearest 7-bit fraction is off by at most half a unit, which is 2^-8 of
          // the value.
          case VC::BFloat16: EXPECT_LE(std::fabs(x - y), std::fabs(x) * 0x1p-8f); break;
          // Rounding to the nearest code is off by at most half a step. The extra 0.0001 leaves
          // room for float rounding in the scaling itself.
          case VC::Int8: EXPECT_LE(std::fabs(x - y), largest / 127 * 0.5001f); break;
          case VC::UInt8: EXPECT_LE(std::fabs(x - y), (hi - lo) / 255 * 0.5001f); break;
          case VC::Bit1: EXPECT_EQ(y, std::copysign(abs_sum / float(d), x)); break;
          default: break;
        }
      }
      // TurboQuant: relative error near the codebook's distortion on a full
      // power-of-two vector (2, 3, 4 bits: about 0.34, 0.19, 0.10).
      if (d == 128 && codec >= VC::TurboQuant2) {
        // The error is judged over the whole vector, as the square root of err2 / norm2, because
        // the rotation mixes the coordinates and gives no useful bound for a single one.
        const double bound[] = {0.40, 0.23, 0.13};
        EXPECT_LT(std::sqrt(err2 / norm2), bound[int(codec) - 6]);
      }
    }
  }
}

// An independent model of the rotation, signs and codebooks gave these rows.
TEST(VectorCodec, TurboQuantPayloadsArePinned) {
  const std::vector<float> v = {1.0f, -2.0f, 3.0f, 0.5f, 0.25f};  // d 5, P 8
  // The first four bytes are the same for all three widths: a little-endian float holding the
  // length of v, sqrt(14.3125) or about 3.783. Eight codes follow, one per padded coordinate,
  // taking 2, 3 and 4 bytes at 2, 3 and 4 bits.
  EXPECT_EQ(hex(encode_ok(VC::TurboQuant2, v)), "ba1f72408e8e");
  EXPECT_EQ(hex(encode_ok(VC::TurboQuant3, v)), "ba1f7240755887");
  EXPECT_EQ(hex(encode_ok(VC::TurboQuant4, v)), "ba1f7240ca83da83");
  const std::vector<float> big = gaussian(300, 7);
  EXPECT_EQ(encode_ok(VC::TurboQuant3, big), encode_ok(VC::TurboQuant3, big));
}

TEST(VectorCodec, TurboQuantEdgeVectors) {
  struct Case { VC codec; float centroid; uint8_t zero_code; size_t width_d3; };
  // Three coordinates are padded to four, so the codes need 8, 12 or 16 bits. Rounded up to whole
  // bytes and added to the 4-byte header, that gives widths of 5, 6 and 6.
  const Case cases[] = {{VC::TurboQuant2, 1.510418f, 1, 5},
                        {VC::TurboQuant3, 0.756005f, 3, 6},
                        {VC::TurboQuant4, 0.942341f, 7, 6}};
  const unsigned bits[] = {2, 3, 4};
  for (const auto& c : cases) {
    const unsigned b = bits[int(c.codec) - 6];
    // d = 1: x decodes to the centroid nearest 1 times x, whatever the signs.
    for (float x : {2.0f, -0.75f}) {
      EXPECT_EQ(decode_ok(c.codec, encode_ok(c.codec, {x}), 1)[0], c.centroid * x);
    }
    // All zeros: every code is the lower centroid nearest 0, decoding to zeros.
    const auto zeros = encode_ok(c.codec, std::vector<float>(5, 0.0f));
    // Skips the 4-byte header so that code 0 starts at bit 0 of the area. Five coordinates are
    // padded to eight, hence the eight codes checked next.
    const std::vector<uint8_t> area(zeros.begin() + 4, zeros.end());
    for (uint64_t j = 0; j < 8; ++j) EXPECT_EQ(turboquant_code_at(area, b, j), c.zero_code);
    for (float y : decode_ok(c.codec, zeros, 5)) EXPECT_EQ(y, 0.0f);
    // d = 3 stores and uses the padding code of coordinate 3.
    const auto three = encode_ok(c.codec, {1.0f, 2.0f, 3.0f});
    EXPECT_EQ(three.size(), c.width_d3);
  }
}

TEST(VectorCodec, TurboQuantCodePacking) {
  // Eight 3-bit codes fill three bytes; code 2 spans bits 6-7 of byte 0 and
  // bit 0 of byte 1.
  const std::vector<uint8_t> codes = {1, 2, 7, 0, 5, 3, 6, 4};
  for (unsigned bits : {2u, 3u, 4u}) {
    std::vector<uint8_t> masked;
    // Codes must fit their width, so the high bits are dropped first: at 2 bits, 7 becomes 3 and 5
    // becomes 1, while at 4 bits nothing changes.
    for (uint8_t c : codes) masked.push_back(c & ((1u << bits) - 1));
    std::vector<uint8_t> area((masked.size() * bits + 7) / 8);
    pack_turboquant_codes(masked, bits, area);
    for (size_t j = 0; j < masked.size(); ++j) EXPECT_EQ(turboquant_code_at(area, bits, j), masked[j]);
    if (bits == 3) {
      // Codes fill each byte from its low bit. Byte 0 is 1 + (2 << 3) + (3 << 6) = 0xd1, where 3
      // is the low part of code 7. Byte 1 is 1 + (0 << 1) + (5 << 4) + (1 << 7) = 0xd1, and byte 2
      // is 1 + (6 << 2) + (4 << 5) = 0x99.
      EXPECT_EQ(hex(area), "d1d199");
    }
  }
}

TEST(VectorCodec, TurboQuantRotationIsOrthonormal) {
  // R keeps lengths and R^-1 undoes it.
  const std::vector<float> v = gaussian(37, 3);
  // The rotation works on a power-of-two length, so 37 values need 64 outputs. Undoing it takes
  // all 64 but writes only the 37 real coordinates.
  std::vector<float> rotated(64);
  turboquant_rotate(v, rotated);
  double n_in = 0, n_out = 0;
  for (float x : v) n_in += double(x) * x;
  for (float x : rotated) n_out += double(x) * x;
  EXPECT_NEAR(n_out, n_in, n_in * 1e-5);
  std::vector<float> back(v.size());
  turboquant_unrotate(rotated, back);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(back[i], v[i], 1e-5f);
}

TEST(VectorCodec, EncodeErrors) {
  struct Case { VC codec; std::vector<float> values; ErrorKind kind; std::string message; };
  const float inf = INFINITY;
  // Several refused inputs are finite themselves, but a quantity made from them is not: the range
  // from -FLT_MAX to FLT_MAX, the sum of two FLT_MAX, or the squared length of four 1e19 values,
  // 4e38 against a float limit of about 3.4e38.
  const Case cases[] = {
      {VC::Float32, {}, ErrorKind::InvalidInput, "vector dimension must be greater than zero"},
      {VC::TurboQuant2, {}, ErrorKind::InvalidInput, "vector dimension must be greater than zero"},
      {VC::Int8, {1.0f, NAN}, ErrorKind::InvalidInput, "vector values must be finite"},
      {VC::Float32, {-inf}, ErrorKind::InvalidInput, "vector values must be finite"},
      // Values the codec cannot hold are refused rather than stored unreadable.
      {VC::Float16, {1.0f, 65536.0f}, ErrorKind::InvalidInput,
       "vector values are too large for the Float16 codec"},
      {VC::BFloat16, {std::bit_cast<float>(0xFF7F8000u)}, ErrorKind::InvalidInput,
       "vector values are too large for the BFloat16 codec"},
      {VC::UInt8, {-FLT_MAX, FLT_MAX}, ErrorKind::InvalidInput,
       "vector values are too large for the UInt8 codec"},
      {VC::Bit1, {FLT_MAX, FLT_MAX}, ErrorKind::InvalidInput,
       "vector values are too large for the Bit1 codec"},
      {VC::TurboQuant4, {1e19f, 1e19f, 1e19f, 1e19f}, ErrorKind::InvalidInput,  // norm overflows
       "vector values are too large for the TurboQuant4 codec"},
      {static_cast<VC>(9), {1.0f}, ErrorKind::InvalidInput, "unknown vector codec 9"},
  };
  for (const auto& c : cases) {
    // The buffer starts with a marker byte, so a failing encode that appended or cleared anything
    // would show up in the last check of the loop.
    std::vector<uint8_t> out = {0xAB};
    Status st = encode_vector_payload(c.codec, c.values, out);
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().kind, c.kind);
    EXPECT_EQ(st.error().message, c.message);
    EXPECT_EQ(out, std::vector<uint8_t>{0xAB}) << "nothing is appended on failure";
  }
  // The largest values each codec holds are still accepted.
  for (auto [codec, x] : {std::pair{VC::Float16, 65535.0f}, std::pair{VC::Int8, FLT_MAX / 2},
                          std::pair{VC::BFloat16, std::bit_cast<float>(0x7F7F7FFFu)}}) {
    // 65535 passes because truncation brings it down to 65504, whereas 65536 would need an
    // exponent that a half lacks. Encoding x with -x also doubles FLT_MAX / 2 into a range that
    // still fits a float.
    EXPECT_TRUE(std::isfinite(decode_ok(codec, encode_ok(codec, {x, -x}), 2)[0]));
  }
}

TEST(VectorCodec, DecodeErrors) {
  const auto f32_payload = encode_ok(VC::Float32, {1, 2, 3});
  struct Case { VC codec; std::vector<uint8_t> payload; uint64_t d; size_t out_len; ErrorKind kind;
                std::string message; };
  const std::vector<uint8_t> nan_f32 = {0, 0, 0xC0, 0x7F};
  // The kinds separate two causes: a zero d or an output of the wrong length is InvalidInput,
  // while a payload with the wrong size or content is InvalidData. The first case also has a
  // length that does not fit d = 0, and the dimension error is the one reported.
  const Case cases[] = {
      {VC::Float32, f32_payload, 0, 0, ErrorKind::InvalidInput, "invalid vector decode dimension"},
      {VC::Float32, f32_payload, 3, 2, ErrorKind::InvalidInput, "invalid vector decode dimension"},
      {VC::Float32, f32_payload, 3, 4, ErrorKind::InvalidInput, "invalid vector decode dimension"},
      {VC::Float32, {f32_payload.begin(), f32_payload.end() - 1}, 3, 3, ErrorKind::InvalidData,
       "vector row has 11 bytes, expected 12"},
      {VC::Int8, {0, 0, 0, 0, 1, 2, 3, 4}, 3, 3, ErrorKind::InvalidData,
       "vector row has 8 bytes, expected 7"},
      {VC::Float32, nan_f32, 1, 1, ErrorKind::InvalidData, "decoded vector contains non-finite values"},
      {VC::Float16, {0x00, 0x7C}, 1, 1, ErrorKind::InvalidData,
       "decoded vector contains non-finite values"},
      {VC::Bit1, {0, 0, 0x80, 0x7F, 1}, 1, 1, ErrorKind::InvalidData,
       "decoded vector contains non-finite values"},
  };
  for (const auto& c : cases) {
    std::vector<float> out(c.out_len);
    Status st = decode_vector_payload(c.codec, c.payload, c.d, out);
    ASSERT_FALSE(st.ok()) << c.message;
    EXPECT_EQ(st.error().kind, c.kind);
    EXPECT_EQ(st.error().message, c.message);
  }
}

TEST(VectorCodec, DamagedPayloadsFailCleanly) {
  // Every cut and extension is refused by length; bit flips either decode or
  // give invalid data. Runs under the sanitizer build as well.
  std::mt19937 gen(42);
  for (VC codec : kAllCodecs) {
    for (size_t d : {1, 5, 33}) {
      const auto payload = encode_ok(codec, gaussian(d, 11));
      std::vector<float> out(d);
      // Runs from the empty payload to one byte too many, leaving out only the correct length.
      for (size_t len = 0; len <= payload.size() + 1; ++len) {
        if (len == payload.size()) continue;
        // The min keeps the end iterator inside the payload when len is one past its size; the
        // resize then supplies the extra zero byte.
        std::vector<uint8_t> cut(payload.begin(), payload.begin() + std::min(len, payload.size()));
        cut.resize(len, 0);
        Status st = decode_vector_payload(codec, cut, d, out);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
      }
      for (int trial = 0; trial < 50; ++trial) {
        // Each trial flips one bit of a fresh copy, so damage never accumulates. Many flips give
        // another valid code and decode normally, which is why success is accepted too.
        auto damaged = payload;
        damaged[gen() % damaged.size()] ^= static_cast<uint8_t>(1u << (gen() % 8));
        Status st = decode_vector_payload(codec, damaged, d, out);
        if (!st.ok()) {
          EXPECT_EQ(st.error().kind, ErrorKind::InvalidData);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarn::compute

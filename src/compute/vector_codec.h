// The element encodings of stored vectors and the byte width of one stored
// vector under each.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace zarn::compute {

// Element encoding of a vector column; kNoCodec marks codes without one.
enum class VectorCodec : uint8_t {
  Float32 = 0, Float16 = 1, BFloat16 = 2, Int8 = 3, UInt8 = 4, Bit1 = 5,
  TurboQuant2 = 6, TurboQuant3 = 7, TurboQuant4 = 8,
};
inline constexpr uint8_t kNoCodec = 255;

// Byte width of one stored vector of dimension d. Errors: invalid data
// "vector row width overflow"; invalid input for TurboQuant dimensions.
Result<uint64_t> vector_row_byte_width(uint8_t codec, uint64_t d);

}  // namespace zarn::compute

/*
 * Works out how many bytes one stored vector takes under each element encoding, with errors for
 * unknown codes and for dimensions it cannot handle.
 */
#include "compute/vector_codec.h"

#include <bit>

namespace zarn::compute {

Result<uint64_t> vector_row_byte_width(uint8_t codec, uint64_t d) {
  auto overflow = [] { return invalid_data("vector row width overflow"); };
  switch (codec) {
    case 0:
      // Checked before multiplying, since 4 * d wraps from 2^62 on.
      if (d >= (uint64_t{1} << 62)) return overflow();
      return 4 * d;
    case 1:
    case 2:
      if (d >= (uint64_t{1} << 63)) return overflow();
      return 2 * d;
    case 3:
      if (d > UINT64_MAX - 4) return overflow();
      return d + 4;
    case 4:
      if (d > UINT64_MAX - 8) return overflow();
      return d + 8;
    case 5:
      // One bit per value, rounded up to bytes without computing d + 7, which could wrap; d = 10
      // gives 1 + 1 + 4 = 6.
      return d / 8 + (d % 8 != 0) + 4;
    case 6:
    case 7:
    case 8: {
      if (d == 0) return invalid_input("TurboQuant dimension must be greater than zero");
      if (d > (uint64_t{1} << 63)) return invalid_input("TurboQuant dimension is too large");
      // The dimension is padded to a power of two: d = 100 under codec 7 gives 128 * 3 = 384 bits,
      // so 48 + 4 = 52 bytes.
      uint64_t p = std::bit_ceil(d);
      uint64_t bits = static_cast<uint64_t>(codec) - 4;  // 2, 3, 4
      uint64_t prod = p > UINT64_MAX / bits ? UINT64_MAX : p * bits;
      return prod / 8 + (prod % 8 != 0) + 4;
    }
    default:
      return invalid_input("unknown vector codec {}", static_cast<unsigned>(codec));
  }
}

}  // namespace zarn::compute

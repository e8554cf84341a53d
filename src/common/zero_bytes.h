// Whether a run of bytes is all zero: bitmaps (deleted rows, NULLs) asked
// of whole tables per statement, so eight bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace zarn {

inline bool all_zero_bytes(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // 64 bytes per step, told by one test: most runs are all zero.
  while (n >= 64) {
    uint64_t any = 0;
    for (size_t i = 0; i < 64; i += 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      any |= w;
    }
    if (any != 0) return false;
    p += 64;
    n -= 64;
  }
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

}  // namespace zarn

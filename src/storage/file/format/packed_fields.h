// The fields of a bit-packed integer area read where they lie, each handed
// to a callback, with no array of unpacked values between (kernels that map
// each field through a table, or to a slot, read the packed bytes once).
#pragma once

#include <algorithm>
#include <cstdint>

#include "storage/file/format/byte_io.h"

namespace zarn::storage {

// Calls f(row, field) for the first `rows` width-bit fields of `packed`
// (least significant bit first, 1 <= width <= 57); bits past the area's end
// read as 0.
template <class F>
inline void for_each_field(Bytes packed, uint64_t rows, unsigned width, F&& f) {
  const uint8_t* const bytes = packed.data();
  const uint64_t mask = (uint64_t{1} << width) - 1;
  // Whole 8-byte loads while one stays inside the packed bytes.
  const uint64_t fast = packed.size() < 16 ? 0 : std::min(rows, (8 * (packed.size() - 8)) / width);
  uint64_t r = 0;
  if (width <= 14) {
    // Four fields from each load: at most 7 bits of shift and 56 of fields.
    for (; r + 4 <= fast; r += 4) {
      const uint64_t bit = r * width;
      const uint64_t word = load_le<uint64_t>(bytes + bit / 8) >> (bit % 8);
      f(r, word & mask);
      f(r + 1, (word >> width) & mask);
      f(r + 2, (word >> (2 * width)) & mask);
      f(r + 3, (word >> (3 * width)) & mask);
    }
  }
  for (; r < fast; ++r) {
    const uint64_t bit = r * width;
    f(r, (load_le<uint64_t>(bytes + bit / 8) >> (bit % 8)) & mask);
  }
  for (; r < rows; ++r) {
    uint64_t field = 0;
    for (unsigned b = 0; b < width; ++b) {
      const uint64_t bit = r * width + b;
      if (bit / 8 < packed.size() && ((bytes[bit / 8] >> (bit % 8)) & 1)) field |= uint64_t{1} << b;
    }
    f(r, field);
  }
}

}  // namespace zarn::storage

// Which of up to 64 values lie in a closed range, as bits (bit i: value i):
// the range tests the folds build their row masks from, and the bounds a
// top-k walk passes rows over by. Values are 8-byte little-endian numbers
// read where they lie (any alignment). A NaN lies in no range. An AVX2
// kernel is used where the processor has it; it gives the same bits as the
// portable loop.
#pragma once

#include <cstdint>

namespace zarn {

// `count` is at most 64.
uint64_t ints_in_range(const uint8_t* values, uint64_t count, int64_t low, int64_t high);
uint64_t reals_in_range(const uint8_t* values, uint64_t count, double low, double high);
// Values at or above `low`, and NaN (which a descending order puts first).
uint64_t reals_from_or_nan(const uint8_t* values, uint64_t count, double low);

}  // namespace zarn

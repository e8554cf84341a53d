// Which values of a short run can still pass a top-k bound: the first key's
// test that lets a walk pass over most rows of a table without looking at
// them one by one.
//
// Bit i of the answer is set when value i does NOT come strictly after the
// bound under the key's direction:
//   ascending:  v <= bound            (NaN comes after every number)
//   descending: !(v < bound)          (NaN comes before every number)
// Values are 8-byte little-endian numbers read where they lie (any
// alignment). An AVX2 kernel is used where the processor has it; it gives
// the same bits as the portable loop.
#pragma once

#include <cstdint>

namespace zarn::storage {

// `count` is at most 64.
uint64_t reals_within_bound(const uint8_t* values, uint64_t count, double bound, bool descending);
uint64_t integers_within_bound(const uint8_t* values, uint64_t count, int64_t bound, bool descending);

}  // namespace zarn::storage

// The three-way comparison of two values of one column, by value for every
// kind of column.
//
// A strict weak order: NULL after every value; integers of any width and
// sign, dates, times, timestamps and durations numerically; floats
// numerically with -0.0 equal to 0.0 and NaN after every number (all NaNs
// equal); booleans false first; texts and binaries byte-wise, a proper
// prefix first; dictionary-encoded columns by the values their keys stand
// for; decimals numerically; any other kind by its text rendering.
#pragma once

#include <cstdint>

namespace arrow {
class Array;
}

namespace zarn::query {

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

// i and j are below the array's length. Never fails.
Ordering compare_array_rows(const arrow::Array& array, int64_t i, int64_t j);

}  // namespace zarn::query

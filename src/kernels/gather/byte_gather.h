// Gathers of text or bytes at chosen rows, in stretches of rows on the
// pool: each stretch's bytes are counted, then placed from the counts of
// the stretches before it, so no buffer grows by copies and no one thread
// reads every row's bytes (Arrow's take does both).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"

namespace arrow {
class Array;
}

namespace zarn::kernels {

// The values of `array` (string, binary, large string or large binary) at
// `rows` (each in range, none NULL), as Arrow's take gives them. None when
// the array is of another type or the bytes would not fit its offsets; an
// out-of-memory error when a buffer cannot be had.
Result<std::shared_ptr<arrow::Array>> gather_bytes(const arrow::Array& array, std::span<const uint32_t> rows);
Result<std::shared_ptr<arrow::Array>> gather_bytes(const arrow::Array& array, std::span<const int64_t> rows);

}  // namespace zarn::kernels

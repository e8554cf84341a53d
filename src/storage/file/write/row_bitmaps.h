// Bitmaps of the rows of a write (bit i in byte i / 8, bit set = NULL or
// deleted), cut and gathered as the row-group writer makes groups and folds
// the file's last groups again. Bits past a bitmap's end read as 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/file/format/row_group.h"

namespace zarn::storage::row_bitmaps {

inline bool bit_at(std::span<const uint8_t> bits, uint64_t i) {
  return i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1);
}

// Bits [start, end) of a bitmap as a new bitmap; bits past its end are 0.
inline std::vector<uint8_t> slice_bits(std::span<const uint8_t> bits, uint64_t start, uint64_t end) {
  const uint64_t count = end > start ? end - start : 0;
  std::vector<uint8_t> out(bitmap_bytes(count), 0);
  if (start % 8 == 0) {
    const uint64_t from = start / 8;
    if (from < bits.size()) {
      std::copy_n(bits.begin() + from, std::min<uint64_t>(bits.size() - from, out.size()), out.begin());
    }
    if (count % 8 && !out.empty()) out.back() &= uint8_t((1u << (count % 8)) - 1);
    return out;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (bit_at(bits, start + i)) out[i / 8] |= uint8_t(1u << (i % 8));
  }
  return out;
}

inline std::vector<uint8_t> gather_bits(std::span<const uint8_t> bits, std::span<const uint64_t> positions) {
  std::vector<uint8_t> out(bitmap_bytes(positions.size()), 0);
  for (uint64_t i = 0; i < positions.size(); ++i) {
    if (bit_at(bits, positions[i])) out[i / 8] |= uint8_t(1u << (i % 8));
  }
  return out;
}

inline bool any_bit(std::span<const uint8_t> bits) {
  return std::any_of(bits.begin(), bits.end(), [](uint8_t b) { return b != 0; });
}

}  // namespace zarn::storage::row_bitmaps

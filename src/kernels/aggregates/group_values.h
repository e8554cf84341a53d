// The values of one column's chunk in a row group, visited in row order
// for the rows of a mask, read where they lie: plain integers and doubles
// in the map, bit-packed integers unpacked a block at a time, float
// dictionaries by code; every other form is decoded whole. A chunk holding
// fewer rows than its group is invalid data, never rows skipped.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <type_traits>

#include "common/range_bits.h"
#include "common/result.h"
#include "kernels/aggregates/row_masks.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

Error short_chunk_error();  // invalid data "RG column chunk shorter than its group"

// Calls fn(row) for each set bit of the mask below `rows`, ascending.
template <class Fn>
void for_each_set_row(const RowMask& mask, uint64_t begin, uint64_t end, const Fn& fn) {
  for (uint64_t w = begin / 64; w < mask.size() && w * 64 < end; ++w) {
    uint64_t bits = mask[w];
    if (w * 64 < begin) bits &= ~uint64_t{0} << (begin - w * 64);
    if (end - w * 64 < 64) bits &= (uint64_t{1} << (end - w * 64)) - 1;
    for (; bits != 0; bits &= bits - 1) fn(w * 64 + static_cast<uint64_t>(std::countr_zero(bits)));
  }
}

// The payload of a plain chunk of 8-byte values holding at least the
// group's rows; none otherwise.
inline const uint8_t* plain_eight_byte_values(const ColumnGroup& g) {
  const auto payload = g.plain_payload();
  if (!payload || payload->size() < 8) return nullptr;
  const uint64_t count = load_le<uint64_t>(payload->data());
  if (count > (payload->size() - 8) / 8 || count < g.rows) return nullptr;
  return payload->data() + 8;
}

// The rows of an 8-byte value chunk whose value lies in [low, high]
// (integers compared as integers, floats as doubles: NaN in no range),
// written straight into `out` (NULL and deleted rows not taken out): plain
// chunks where they lie, bit-packed integers a block at a time, float
// dictionaries by entry. False for every other form (the caller scans it
// otherwise).
template <class T>
bool mask_in_range(const ColumnGroup& g, RowMask& out, T low, T high) {
  static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, double>);
  out.assign((g.rows + 63) / 64, 0);
  // Bits of the 64-value runs from row `begin` of values lying at `at`.
  auto fill = [&](uint64_t begin, uint64_t end, const uint8_t* at) {
    for (uint64_t from = begin; from < end; from += 64) {
      const uint64_t n = std::min<uint64_t>(64, end - from);
      const uint8_t* run = at + 8 * (from - begin);
      if constexpr (std::is_same_v<T, int64_t>) out[from / 64] = ints_in_range(run, n, low, high);
      else out[from / 64] = reals_in_range(run, n, low, high);
    }
  };
  if (const uint8_t* values = plain_eight_byte_values(g)) {
    fill(0, g.rows, values);
    return true;
  }
  if constexpr (std::is_same_v<T, int64_t>) {
    if (!g.encoded || g.chunk.empty() || g.chunk[0] != static_cast<uint8_t>(ChunkEncoding::BitPackInt64))
      return false;
    const Bytes payload = g.chunk.subspan(1);
    const std::optional<BitPackHeader> h = complete_bitpack(payload);
    if (!h || h->rows < g.rows) return false;
    const unsigned width = h->width;
    const int64_t base = h->base;
    const Bytes packed = payload.subspan(kBitPackHeader, h->packed_bytes);
    constexpr uint64_t kBlock = 1024;  // a multiple of 64: runs start on a mask word
    int64_t values[kBlock];
    for (uint64_t begin = 0; begin < g.rows; begin += kBlock) {
      const uint64_t end = std::min(g.rows, begin + kBlock);
      unpack_bits(packed.subspan(begin * width / 8), end - begin, width, base, values);
      fill(begin, end, reinterpret_cast<const uint8_t*>(values));
    }
    return true;
  } else {
    if (!g.encoded || g.chunk.empty() || g.chunk[0] != static_cast<uint8_t>(ChunkEncoding::FloatDict)) return false;
    auto view = FloatDict::decode(g.chunk.subspan(1));
    if (!view.ok() || view->rows < g.rows) return false;
    auto in_range = [&](double x) { return (low <= x) & (x <= high); };
    std::vector<uint8_t> passes(view->entries);
    for (uint32_t e = 0; e < view->entries; ++e) passes[e] = in_range(view->value(e)) ? 1 : 0;
    const bool past_end = in_range(0.0);  // a code past the dictionary reads as 0.0
    for (uint64_t from = 0; from < g.rows; from += 64) {
      const uint64_t n = std::min<uint64_t>(64, g.rows - from);
      uint64_t bits = 0;
      for (uint64_t i = 0; i < n; ++i) {
        const uint32_t code = view->code_at(from + i);
        bits |= uint64_t(code < view->entries ? passes[code] != 0 : past_end) << i;
      }
      out[from / 64] = bits;
    }
    return true;
  }
}

// Visits the values of the mask's rows of a column of 64-bit integer cells
// (each cell as stored), or of a Bool column (0 and 1).
template <class Fn>
Status for_each_kept_int(const ColumnGroup& g, const RowMask& mask, const Fn& fn) {
  if (g.code == type_code::kBool) {
    ZARN_ASSIGN_OR_RETURN(ColumnData decoded, g.decode());
    const auto* b = decoded.get_if<ColumnData::Bool>();
    if (!b || b->len < g.rows || b->data.size() < (g.rows + 7) / 8) return short_chunk_error();
    for_each_set_row(mask, 0, g.rows, [&](uint64_t r) { fn(int64_t{(b->data[r / 8] >> (r % 8)) & 1}); });
    return ok_status();
  }
  if (const uint8_t* values = plain_eight_byte_values(g)) {
    for_each_set_row(mask, 0, g.rows, [&](uint64_t r) { fn(load_le<int64_t>(values + 8 * r)); });
    return ok_status();
  }
  if (g.encoded && !g.chunk.empty() && g.chunk[0] == static_cast<uint8_t>(ChunkEncoding::BitPackInt64)) {
    const Bytes payload = g.chunk.subspan(1);
    if (const std::optional<BitPackHeader> h = complete_bitpack(payload); h && h->rows >= g.rows) {
      const Bytes packed = payload.subspan(kBitPackHeader, h->packed_bytes);
      constexpr uint64_t kBlock = 1024;  // a multiple of 8: blocks start on a byte
      int64_t values[kBlock];
      for (uint64_t begin = 0; begin < g.rows; begin += kBlock) {
        const uint64_t end = std::min(g.rows, begin + kBlock);
        bool any = false;
        for (uint64_t w = begin / 64; w * 64 < end && !any; ++w) any = mask[w] != 0;
        if (!any) continue;
        unpack_bits(packed.subspan(begin * h->width / 8), end - begin, h->width, h->base, values);
        for_each_set_row(mask, begin, end, [&](uint64_t r) { fn(values[r - begin]); });
      }
      return ok_status();
    }
  }
  ZARN_ASSIGN_OR_RETURN(ColumnData decoded, g.decode());
  const auto* v = decoded.get_if<ColumnData::Int64>();
  if (!v || v->values.size() < g.rows) return short_chunk_error();
  for_each_set_row(mask, 0, g.rows, [&](uint64_t r) { fn(v->values[r]); });
  return ok_status();
}

// Visits the Float64 values of the mask's rows.
template <class Fn>
Status for_each_kept_float(const ColumnGroup& g, const RowMask& mask, const Fn& fn) {
  if (const uint8_t* values = plain_eight_byte_values(g)) {
    for_each_set_row(mask, 0, g.rows, [&](uint64_t r) { fn(load_le<double>(values + 8 * r)); });
    return ok_status();
  }
  if (g.encoded && !g.chunk.empty() && g.chunk[0] == static_cast<uint8_t>(ChunkEncoding::FloatDict)) {
    auto view = FloatDict::decode(g.chunk.subspan(1));
    if (view.ok() && view->rows >= g.rows) {
      // A code past the dictionary reads as 0.0, as the decoder gives it.
      for_each_set_row(mask, 0, g.rows, [&](uint64_t r) {
        const uint32_t code = view->code_at(r);
        fn(code < view->entries ? view->value(code) : 0.0);
      });
      return ok_status();
    }
  }
  ZARN_ASSIGN_OR_RETURN(ColumnData decoded, g.decode());
  const auto* v = decoded.get_if<ColumnData::Float64>();
  if (!v || v->values.size() < g.rows) return short_chunk_error();
  for_each_set_row(mask, 0, g.rows, [&](uint64_t r) { fn(v->values[r]); });
  return ok_status();
}

}  // namespace zarn::storage

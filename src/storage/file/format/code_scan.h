// Scans of a dictionary chunk's codes for one target code, in row order,
// without decoding the chunk. The members differ only in what they do with
// a matching row.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "storage/file/format/dict_views.h"

namespace zarn::storage {

// Calls visit(r) for each row r below min(limit, rows) whose code equals
// target, in ascending order; a visitor returning bool stops the scan with
// false. A target too wide for the code width matches nothing.
template <class Visit>
void for_each_code_match_visit(const StringDict& view, uint32_t target, uint64_t limit, Visit&& visit) {
  auto call = [&](uint64_t r) {
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, uint64_t>, bool>) return visit(r);
    else return (visit(r), true);
  };
  const uint64_t n = std::min(limit, view.rows);
  const uint8_t* codes = view.codes.data();
  if (view.width == 1) {
    if (target > 0xFF) return;
    // memchr searches many bytes at a time for the next equal code.
    for (uint64_t r = 0; r < n;) {
      auto* hit = static_cast<const uint8_t*>(std::memchr(codes + r, static_cast<int>(target), n - r));
      if (!hit) return;
      r = static_cast<uint64_t>(hit - codes);
      if (!call(r)) return;
      ++r;
    }
    return;
  }
  if (view.width == 2 && target > 0xFFFF) return;
  // 64 codes compared at a time into a mask (a loop the compiler widens),
  // then the matching rows visited in order.
  auto scan = [&](auto width) {
    using Code = decltype(width);
    for (uint64_t from = 0; from < n; from += 64) {
      const uint64_t count = std::min<uint64_t>(64, n - from);
      const uint8_t* at = codes + sizeof(Code) * from;
      uint64_t hits = 0;
      for (uint64_t i = 0; i < count; ++i) {
        hits |= uint64_t{load_le<Code>(at + sizeof(Code) * i) == target} << i;
      }
      for (; hits != 0; hits &= hits - 1)
        if (!call(from + static_cast<uint64_t>(std::countr_zero(hits)))) return;
    }
  };
  if (view.width == 2) scan(uint16_t{});
  else scan(uint32_t{});
}

namespace code_scan_detail {
inline bool bit_set(const std::optional<Bytes>& bitmap, uint64_t r) {
  return bitmap && r / 8 < bitmap->size() && ((*bitmap)[r / 8] >> (r % 8)) & 1;
}
}  // namespace code_scan_detail

// Appends r + base for every matching row.
inline void for_each_code_match(const StringDict& view, uint32_t target, uint64_t limit, uint64_t base,
                                std::vector<uint64_t>& out) {
  for_each_code_match_visit(view, target, limit, [&](uint64_t r) { out.push_back(r + base); });
}

// Appends r + base for every matching row whose deleted bit is clear.
inline void for_each_code_match_collect_offset(const StringDict& view, uint32_t target, uint64_t limit,
                                               uint64_t base, Bytes deleted, std::vector<uint64_t>& out) {
  for_each_code_match_visit(view, target, limit, [&](uint64_t r) {
    if (!code_scan_detail::bit_set(deleted, r)) out.push_back(r + base);
  });
}

// Counts the matching rows whose bit is clear in both optional bitmaps.
inline uint64_t for_each_code_match_agg(const StringDict& view, uint32_t target, uint64_t limit,
                                        std::optional<Bytes> skip_a, std::optional<Bytes> skip_b) {
  uint64_t count = 0;
  for_each_code_match_visit(view, target, limit, [&](uint64_t r) {
    count += !code_scan_detail::bit_set(skip_a, r) && !code_scan_detail::bit_set(skip_b, r);
  });
  return count;
}

// Appends r + base for matching rows not marked deleted, until out holds max_ids ids.
inline void for_each_code_match_predicate(const StringDict& view, uint32_t target, uint64_t limit,
                                          uint64_t base, std::optional<Bytes> deleted, uint64_t max_ids,
                                          std::vector<uint64_t>& out) {
  if (out.size() >= max_ids) return;
  for_each_code_match_visit(view, target, limit, [&](uint64_t r) {
    if (!code_scan_detail::bit_set(deleted, r)) out.push_back(r + base);
    return out.size() < max_ids;
  });
}

}  // namespace zarn::storage

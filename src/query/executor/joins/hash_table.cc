#include "query/executor/joins/hash_table.h"

#include "common/hash_mix.h"
#include "common/parallel.h"

namespace zarn::query::joins {

std::optional<uint64_t> extra_keys_hash(uint64_t h, const std::vector<KeyCells>* extra, int64_t row) {
  for (const auto& k : *extra) {
    if (k.is_null(row)) return std::nullopt;
    h = mix64(h ^ (k.hash(row) + 0x9E3779B97F4A7C15ULL));
  }
  return h;
}

KeyHashTable::KeyHashTable(const KeyCells& build, const std::vector<KeyCells>* extra)
    : build_(build), extra_(extra && !extra->empty() ? extra : nullptr) {
  const auto n = static_cast<size_t>(build.length());
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  mask_ = cap - 1;
  slots_.assign(cap, kEnd);
  hashes_.resize(n);
  next_.assign(n, kEnd);
  const bool words = !extra_ && build.integer_words();
  // The hashes are computed in parallel (the costly part); a row that is
  // not entered keeps kEnd as its own next, marked in `entered`.
  std::vector<uint8_t> entered(n, 0);
  parallel::for_range(n, 1 << 14, [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const auto row = static_cast<int64_t>(i);
      if (build.is_null(row)) continue;
      std::optional<uint64_t> h = words ? seeded_word_hash(build.word(row)) : build.hash(row);
      if (extra_) h = extra_keys_hash(*h, extra_, row);
      if (!h) continue;
      hashes_[i] = *h;
      entered[i] = 1;
    }
  });
  // Entered from the last row down, so that each chain runs in ascending
  // row order. A slot chains every hash that lands on it; probes compare
  // the full hash before the cells.
  for (size_t i = n; i-- > 0;) {
    if (!entered[i]) continue;
    uint32_t& s = slots_[hashes_[i] & mask_];
    next_[i] = s;
    s = static_cast<uint32_t>(i);
  }
}

uint32_t KeyHashTable::head(uint64_t h) const { return slots_[h & mask_]; }

}  // namespace zarn::query::joins

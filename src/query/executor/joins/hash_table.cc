#include "query/executor/joins/hash_table.h"

#include "common/hash_mix.h"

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
  // Entered from the last row down, so that each chain runs in ascending
  // row order. A slot chains every hash that lands on it; probes compare
  // the full hash before the cells.
  for (size_t i = n; i-- > 0;) {
    if (build.is_null(static_cast<int64_t>(i))) continue;
    std::optional<uint64_t> h =
        words ? seeded_word_hash(build.word(static_cast<int64_t>(i))) : build.hash(static_cast<int64_t>(i));
    if (extra_) h = extra_keys_hash(*h, extra_, static_cast<int64_t>(i));
    if (!h) continue;
    hashes_[i] = *h;
    uint32_t& s = slots_[*h & mask_];
    next_[i] = s;
    s = static_cast<uint32_t>(i);
  }
}

uint32_t KeyHashTable::head(uint64_t h) const { return slots_[h & mask_]; }

}  // namespace zarn::query::joins

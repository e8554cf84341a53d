#include "query/executor/joins/hash_table.h"

namespace zarn::query::joins {

KeyHashTable::KeyHashTable(const KeyCells& build) : build_(build) {
  const auto n = static_cast<size_t>(build.length());
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  mask_ = cap - 1;
  slots_.assign(cap, kEnd);
  hashes_.resize(n);
  next_.assign(n, kEnd);
  const bool words = build.integer_words();
  // Entered from the last row down, so that each chain runs in ascending
  // row order. A slot chains every hash that lands on it; probes compare
  // the full hash before the cells.
  for (size_t i = n; i-- > 0;) {
    if (build.is_null(static_cast<int64_t>(i))) continue;
    const uint64_t h = words ? seeded_word_hash(build.word(static_cast<int64_t>(i))) : build.hash(static_cast<int64_t>(i));
    hashes_[i] = h;
    uint32_t& s = slots_[h & mask_];
    next_[i] = s;
    s = static_cast<uint32_t>(i);
  }
}

uint32_t KeyHashTable::head(uint64_t h) const { return slots_[h & mask_]; }

}  // namespace zarn::query::joins

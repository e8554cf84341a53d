// A build table of key hashes to build rows, chained in ascending row order;
// every candidate is confirmed by comparing the key cells.
#pragma once

#include <cstdint>
#include <vector>

#include "query/executor/joins/key_hash.h"

namespace zarn::query::joins {

class KeyHashTable {
 public:
  // Rows whose key is NULL are not entered.
  explicit KeyHashTable(const KeyCells& build);

  // Calls f(build_row) for every build row whose key equals the probe cell,
  // in ascending build-row order.
  template <class F>
  void for_each_match(const KeyCells& probe, int64_t row, F&& f) const {
    if (probe.is_null(row)) return;
    const bool words = probe.integer_words() && build_.integer_words() && probe.domain() == build_.domain();
    const uint64_t h = words ? seeded_word_hash(probe.word(row)) : probe.hash(row);
    uint32_t r = head(h);
    for (; r != kEnd; r = next_[r]) {
      if (hashes_[r] != h) continue;
      if (words ? probe.word(row) == build_.word(r) : probe.equal(row, build_, r)) f(r);
    }
  }
  bool contains(const KeyCells& probe, int64_t row) const {
    bool found = false;
    for_each_match(probe, row, [&](uint32_t) { found = true; });
    return found;
  }

 private:
  static constexpr uint32_t kEnd = UINT32_MAX;
  uint32_t head(uint64_t h) const;

  const KeyCells& build_;
  std::vector<uint64_t> hashes_;  // per build row
  std::vector<uint32_t> next_;    // per build row: next row of the same slot
  std::vector<uint32_t> slots_;   // first row per slot
  uint64_t mask_ = 0;
};

}  // namespace zarn::query::joins

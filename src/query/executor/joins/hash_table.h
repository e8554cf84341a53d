// A build table of key hashes to build rows, chained in ascending row order;
// every candidate is confirmed by comparing the key cells.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/executor/joins/key_hash.h"

namespace zarn::query::joins {

// The hash of a row over further key columns; none when one is NULL.
std::optional<uint64_t> extra_keys_hash(uint64_t h, const std::vector<KeyCells>* extra, int64_t row);

class KeyHashTable {
 public:
  // Rows whose key (or one of the `extra` keys, a key of several columns)
  // is NULL are not entered.
  explicit KeyHashTable(const KeyCells& build, const std::vector<KeyCells>* extra = nullptr);

  // Calls f(build_row) for every build row whose key equals the probe cell,
  // in ascending build-row order. With extra keys, `probe_extra` holds the
  // probe's cells of the same keys, in the same order.
  template <class F>
  void for_each_match(const KeyCells& probe, int64_t row, F&& f,
                      const std::vector<KeyCells>* probe_extra = nullptr) const {
    if (probe.is_null(row)) return;
    const bool words =
        !extra_ && probe.integer_words() && build_.integer_words() && probe.domain() == build_.domain();
    std::optional<uint64_t> h = words ? seeded_word_hash(probe.word(row)) : probe.hash(row);
    if (extra_) h = extra_keys_hash(*h, probe_extra, row);
    if (!h) return;
    for (uint32_t r = head(*h); r != kEnd; r = next_[r]) {
      if (hashes_[r] != *h) continue;
      if (words ? probe.word(row) != build_.word(r) : !probe.equal(row, build_, r)) continue;
      bool all = true;
      for (size_t k = 0; extra_ && all && k < extra_->size(); ++k) all = (*probe_extra)[k].equal(row, (*extra_)[k], r);
      if (all) f(r);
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
  const std::vector<KeyCells>* extra_;
  std::vector<uint64_t> hashes_;  // per build row
  std::vector<uint32_t> next_;    // per build row: next row of the same slot
  std::vector<uint32_t> slots_;   // first row per slot
  uint64_t mask_ = 0;
};

}  // namespace zarn::query::joins

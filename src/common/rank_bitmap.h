// Marks over the positions [0, span) of a range and each mark's rank among
// them: a marked value's slot in a table of the marked values alone, where
// a slot per value of the range would spill out of the caches. A word's
// marks and the count of marks before it lie side by side, so a lookup
// reads one of them.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace zarn {

class RankBitmap {
 public:
  RankBitmap() = default;
  explicit RankBitmap(uint64_t span) : words_(static_cast<size_t>((span + 63) / 64)) {}

  void mark(uint64_t at) { words_[at >> 6].bits |= uint64_t{1} << (at & 63); }
  // Counts the marks before each word; called once, after the last mark.
  void rank_marks() {
    count_ = 0;
    for (Word& w : words_) {
      w.before = count_;
      count_ += static_cast<uint64_t>(std::popcount(w.bits));
    }
  }
  bool marked(uint64_t at) const { return words_[at >> 6].bits >> (at & 63) & 1; }
  // The marks below a marked position; -1 for a position not marked.
  int64_t rank(uint64_t at) const {
    const Word& w = words_[at >> 6];
    const uint64_t bit = uint64_t{1} << (at & 63);
    if (!(w.bits & bit)) return -1;
    return static_cast<int64_t>(w.before) + std::popcount(w.bits & (bit - 1));
  }
  uint64_t count() const { return count_; }
  // The word a lookup of `at` reads (for a cache hint).
  const void* word_of(uint64_t at) const { return &words_[at >> 6]; }

 private:
  struct Word {
    uint64_t bits = 0;
    uint64_t before = 0;
  };
  std::vector<Word> words_;
  uint64_t count_ = 0;
};

}  // namespace zarn

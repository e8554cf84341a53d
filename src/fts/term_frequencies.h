// What scoring one term needs of the base layer's token lists, laid out so
// that it reads two small arrays instead of every matching document's list:
// each document's length (its non-zero tokens) by position in the store, and
// for each term number the term's count in every list holding it, in the
// order of those lists, with the id each block starts at and its bounds (the largest count, the
// shortest length) that let a ranked search pass over blocks that cannot
// place.
//
// Contract: built from the lists alone, so it holds whatever the lists hold;
// a term's entries line up with its base posting only where every list
// holding the term number is in that posting and the posting has no other
// document (the base layer keeps this: a document's tokens name only its own
// terms). Counts above 254 are kept as kSaturated: the list tells the count.
// A store whose term numbers run far beyond its tokens builds no table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zarn::fts {

class TermFrequencies {
 public:
  static constexpr size_t kBlock = 64;
  static constexpr uint8_t kSaturated = 255;

  struct Block {
    uint64_t first = 0;     // the id of the block's first list
    uint32_t shortest = 0;  // the smallest document length in the block
    uint8_t most = 0;       // the largest count in the block (kSaturated: unknown)
  };
  // One term's entries: count[i] belongs to the i-th list holding the term;
  // blocks[b] covers entries b * kBlock up to the next block.
  struct Term {
    const uint8_t* counts = nullptr;
    size_t size = 0;
    const Block* blocks = nullptr;
  };

  // `ids` name the lists, in the same order.
  static TermFrequencies build(const std::vector<std::vector<uint32_t>>& lists, const std::vector<uint64_t>& ids);

  bool built() const { return built_; }
  // The length of the list at `position` (the store's order).
  uint32_t length(size_t position) const { return lengths_[position]; }
  // The entries of term `number`; none without a table.
  std::optional<Term> term(uint32_t number) const;
  size_t memory_bytes() const;

 private:
  bool built_ = false;
  std::vector<uint32_t> lengths_;
  std::vector<uint64_t> starts_;        // per term number, into counts_; one past the last number
  std::vector<uint64_t> block_starts_;  // per term number, into blocks_
  std::vector<uint8_t> counts_;
  std::vector<Block> blocks_;
};

}  // namespace zarn::fts

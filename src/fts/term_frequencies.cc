/*
 * Turns token lists into flat per-term arrays: one pass measures the lists, a second counts how
 * many lists hold each term, running sums fix each term's range, and a third fills the counts and
 * block bounds. Token 0 gets no entry and adds nothing to a length. Lookups only slice these
 * arrays, and answer nullopt unless the build ran to its end.
 */
#include "fts/term_frequencies.h"

#include <algorithm>
#include <limits>

namespace zarn::fts {

TermFrequencies TermFrequencies::build(const std::vector<std::vector<uint32_t>>& lists,
                                       const std::vector<uint64_t>& ids) {
  TermFrequencies out;
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  // Positions must stay below kNone, or a real list could match the "not seen yet" mark in `last`.
  if (lists.size() >= kNone || ids.size() != lists.size()) return out;
  out.lengths_.resize(lists.size());
  uint32_t largest = 0;
  uint64_t tokens = 0;
  for (size_t d = 0; d < lists.size(); ++d) {
    uint32_t length = 0;
    for (uint32_t t : lists[d]) {
      length += t != 0;
      largest = std::max(largest, t);
    }
    out.lengths_[d] = length;
    tokens += lists[d].size();
  }
  // Term numbers are handed out densely; a far larger one would cost a
  // table of mostly empty terms.
  if (static_cast<uint64_t>(largest) > 4 * tokens + 4096) return out;

  const size_t terms = static_cast<size_t>(largest) + 1;
  // The last list each term was seen in counts each list once per term.
  std::vector<uint32_t> last(terms, kNone);
  std::vector<uint64_t> sizes(terms, 0);
  for (size_t d = 0; d < lists.size(); ++d) {
    for (uint32_t t : lists[d]) {
      if (t == 0 || last[t] == d) continue;
      last[t] = static_cast<uint32_t>(d);
      ++sizes[t];
    }
  }
  out.starts_.resize(terms + 1);
  out.block_starts_.resize(terms + 1);
  uint64_t at = 0, block_at = 0;
  for (size_t t = 0; t < terms; ++t) {
    out.starts_[t] = at;
    out.block_starts_[t] = block_at;
    at += sizes[t];
    // Rounds up: a term in 64 lists takes one block, in 65 two, in none zero.
    block_at += (sizes[t] + kBlock - 1) / kBlock;
  }
  out.starts_[terms] = at;
  out.block_starts_[terms] = block_at;
  out.counts_.assign(at, 0);
  out.blocks_.assign(block_at, Block{0, std::numeric_limits<uint32_t>::max(), 0});

  std::fill(last.begin(), last.end(), kNone);
  std::vector<uint64_t>& next = sizes;  // reused: the next free entry of each term
  for (size_t t = 0; t < terms; ++t) next[t] = out.starts_[t];
  for (size_t d = 0; d < lists.size(); ++d) {
    const uint32_t length = out.lengths_[d];
    for (uint32_t t : lists[d]) {
      if (t == 0) continue;
      if (last[t] != d) {
        last[t] = static_cast<uint32_t>(d);
        const uint64_t entry = next[t]++;
        out.counts_[entry] = 1;
        // A term's 65th entry has offset 64, so it opens block 1 and gives it its first id.
        Block& block = out.blocks_[out.block_starts_[t] + (entry - out.starts_[t]) / kBlock];
        if ((entry - out.starts_[t]) % kBlock == 0) block.first = ids[d];
        block.shortest = std::min(block.shortest, length);
      } else {
        // next[t] has already moved past this list's entry, so the count to raise is one behind
        // it. It stops at 255 instead of wrapping to 0.
        uint8_t& count = out.counts_[next[t] - 1];
        if (count != kSaturated) ++count;
      }
    }
  }
  for (size_t t = 0; t < terms; ++t) {
    for (uint64_t e = out.starts_[t]; e < out.starts_[t + 1]; ++e) {
      Block& block = out.blocks_[out.block_starts_[t] + (e - out.starts_[t]) / kBlock];
      block.most = std::max(block.most, out.counts_[e]);
    }
  }
  out.built_ = true;
  return out;
}

std::optional<TermFrequencies::Term> TermFrequencies::term(uint32_t number) const {
  if (!built_) return std::nullopt;
  // With largest term 9, starts_ has 11 elements: 9 passes, 10 gets an empty Term. Widening first
  // keeps the largest uint32_t from wrapping to 0.
  if (static_cast<size_t>(number) + 1 >= starts_.size()) return Term{};
  const uint64_t begin = starts_[number];
  return Term{counts_.data() + begin, static_cast<size_t>(starts_[number + 1] - begin),
              blocks_.data() + block_starts_[number]};
}

size_t TermFrequencies::memory_bytes() const {
  return lengths_.capacity() * sizeof(uint32_t) + (starts_.capacity() + block_starts_.capacity()) * sizeof(uint64_t) +
         counts_.capacity() + blocks_.capacity() * sizeof(Block);
}

}  // namespace zarn::fts

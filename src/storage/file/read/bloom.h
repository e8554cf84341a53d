// Bloom filters of string columns.
//
// A string equality read of a large column splits the column into blocks of
// consecutive rows, gives each block its own Bloom filter and scans row by row
// only the blocks whose filter may hold the searched value. The filters live
// only for the read that built them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace zarn::storage {

inline constexpr uint64_t kBloomBlockRows = 8192;
inline constexpr double kBloomFalsePositiveRate = 0.01;

// A Bloom filter over byte strings, hashed with two secret 16-byte keys so that
// its layout cannot be predicted from the data.
class BloomFilter {
 public:
  using Keys = std::array<uint8_t, 32>;

  // Sized for `expected_items` (at least 1) at the false-positive rate
  // `fp_rate`: the optimal bit count rounded up to whole bytes, with the
  // matching optimal number of hash functions (at least 1).
  BloomFilter(uint64_t expected_items, double fp_rate, const Keys& keys);

  void insert(std::string_view value);
  // False only when the value was never inserted.
  bool may_contain(std::string_view value) const;

  uint64_t bit_count() const { return bit_count_; }
  uint32_t hash_count() const { return hash_count_; }

 private:
  // The two base hashes of a value; probe i is (h1 + i * h2) mod bit_count.
  std::pair<uint64_t, uint64_t> base_hashes(std::string_view value) const;

  std::array<uint64_t, 2> first_key_{};
  std::array<uint64_t, 2> second_key_{};
  std::vector<uint64_t> words_;
  uint64_t bit_count_ = 0;
  uint32_t hash_count_ = 1;
};

struct BlockBloom {
  BloomFilter filter;
  uint64_t first_row = 0;  // position of the block's first row
  uint64_t end_row = 0;    // one past the block's last row
};

struct ColumnBloomIndex {
  std::vector<BlockBloom> blocks;  // in row order
  std::string column;
  uint64_t block_rows = kBloomBlockRows;
};

// One filter per block of 8192 rows (the last may be shorter; none for an
// empty column), each keyed with 32 fresh bytes of system entropy. Value i is
// data[offsets[i], offsets[i + 1]); a value whose range lies outside the data
// is left out. Fails only when the entropy source fails.
Result<ColumnBloomIndex> new_bloom_filter(std::string_view column, std::span<const uint64_t> offsets,
                                          std::string_view data);

// The (first_row, end_row) ranges of the blocks, in order, whose filter may
// hold `value`. A block holding the value is always among them.
std::vector<std::pair<uint64_t, uint64_t>> bloom_candidate_blocks(std::span<const BlockBloom> blocks,
                                                                  std::string_view value);

}  // namespace zarn::storage

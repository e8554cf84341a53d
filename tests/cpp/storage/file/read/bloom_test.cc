/*
 * Builds bloom indexes over string columns and checks that blocks cut the rows at multiples of
 * 8192, that a stored value is reported in its own block, that absent values are mostly ruled out
 * and that broken offsets are tolerated. StringColumn supplies the offsets and bytes the builder
 * takes, and bloom_candidate_blocks answers each query with the row ranges that may hold the
 * value.
 */
#include "storage/file/read/bloom.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zarn::storage {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// A string column laid out as offsets and concatenated data.
struct StringColumn {
  // The leading 0 lets row r span offsets[r] to offsets[r + 1], so there is one offset more than
  // there are rows.
  std::vector<uint64_t> offsets{0};
  std::string data;

  void add(const std::string& value) {
    data += value;
    offsets.push_back(data.size());
  }
  std::string value(size_t row) const { return data.substr(offsets[row], offsets[row + 1] - offsets[row]); }
  size_t rows() const { return offsets.size() - 1; }
};

// Random byte strings of 0 to 24 bytes from a fixed seed.
StringColumn random_column(size_t rows, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> length(0, 24), byte(0, 255);
  StringColumn column;
  for (size_t r = 0; r < rows; ++r) {
    // Both ends of the length range are included, so empty values and 24-byte values can occur.
    std::string value(length(rng), '\0');
    for (char& c : value) c = static_cast<char>(byte(rng));
    column.add(value);
  }
  return column;
}

Ranges block_ranges(const ColumnBloomIndex& index) {
  Ranges ranges;
  for (const auto& block : index.blocks) ranges.emplace_back(block.first_row, block.end_row);
  return ranges;
}

TEST(BloomIndex, OneBlockPer8192Rows) {
  struct Case { size_t rows; Ranges blocks; };
  // Ranges are half-open and the last block is cut at the row count: 8193 rows leave a second
  // block of one row.
  const Case cases[] = {
      {0, {}},
      {1, {{0, 1}}},
      {8192, {{0, 8192}}},
      {8193, {{0, 8192}, {8192, 8193}}},
      {20000, {{0, 8192}, {8192, 16384}, {16384, 20000}}},
  };
  for (const auto& c : cases) {
    StringColumn column = random_column(c.rows, 1);
    auto index = new_bloom_filter("name", column.offsets, column.data);
    ASSERT_TRUE(index.ok());
    EXPECT_EQ(block_ranges(*index), c.blocks) << c.rows;
    EXPECT_EQ(index->column, "name");
    EXPECT_EQ(index->block_rows, 8192u);
  }
  auto no_offsets = new_bloom_filter("name", {}, "");
  ASSERT_TRUE(no_offsets.ok());
  EXPECT_TRUE(no_offsets->blocks.empty());
  EXPECT_TRUE(bloom_candidate_blocks(no_offsets->blocks, "x").empty());

  // About 9.6 bits and 7 hash functions per item at a 1 % rate.
  BloomFilter full(8192, 0.01, {});
  // 8192 items at about 9.6 bits come to roughly 9,830 bytes, under the 10,240 allowed.
  EXPECT_LT(full.bit_count() / 8, 10u * 1024);
  EXPECT_EQ(full.bit_count() % 8, 0u);
  EXPECT_EQ(full.hash_count(), 7u);
}

TEST(BloomIndex, PresentValuesAreNeverExcluded) {
  StringColumn column = random_column(20000, 7);
  // A value present in rows 5 and 9000 only.
  StringColumn with_needle;
  // At 32 bytes the needle is longer than the 24-byte maximum, so no random row equals it; rows 5
  // and 9000 fall in blocks 0 and 1.
  for (size_t r = 0; r < column.rows(); ++r) with_needle.add(r == 5 || r == 9000 ? "a needle of 32 bytes, too long.." : column.value(r));

  // Two builds draw different keys but answer the same for present values.
  for (int build = 0; build < 2; ++build) {
    auto index = new_bloom_filter("s", with_needle.offsets, with_needle.data);
    ASSERT_TRUE(index.ok());
    for (size_t r = 0; r < with_needle.rows(); ++r) {
      const uint64_t first = r / 8192 * 8192;
      const std::pair<uint64_t, uint64_t> block{first, std::min<uint64_t>(first + 8192, with_needle.rows())};
      Ranges found = bloom_candidate_blocks(index->blocks, with_needle.value(r));
      // The block is searched for rather than compared with the whole answer, because a filter may
      // also report blocks without the value.
      ASSERT_NE(std::find(found.begin(), found.end(), block), found.end()) << "row " << r;
    }
    Ranges needle = bloom_candidate_blocks(index->blocks, "a needle of 32 bytes, too long..");
    ASSERT_GE(needle.size(), 2u);
    EXPECT_EQ(needle[0], (std::pair<uint64_t, uint64_t>{0, 8192}));
    EXPECT_EQ(needle[1], (std::pair<uint64_t, uint64_t>{8192, 16384}));
  }
}

TEST(BloomIndex, AbsentValuesSkipBlocks) {
  StringColumn column = random_column(20000, 11);
  auto index = new_bloom_filter("s", column.offsets, column.data);
  ASSERT_TRUE(index.ok());
  // Longer than any stored value, so never present.
  size_t reported = 0;
  const size_t queries = 2000;
  for (size_t q = 0; q < queries; ++q) {
    reported += bloom_candidate_blocks(index->blocks, "absent value number " + std::to_string(q) + "....").size();
  }
  // At a 1 % rate about 60 of the 6000 block tests pass; 5 % would be a broken filter.
  EXPECT_LT(reported, queries * index->blocks.size() / 20);
}

TEST(BloomIndex, OffsetsOutsideTheDataAreSkipped) {
  const std::string data = "alphabetagamma";
  // Row 2 runs backwards from 9 to 3, row 4 ends past the 14 bytes and row 5 starts there; row 3,
  // from 3 to 14, is still valid.
  const std::vector<uint64_t> offsets = {0, 5, 9, 3, 14, 1u << 30, 14, 14};  // rows 2, 4 and 5 are broken
  auto index = new_bloom_filter("s", offsets, data);
  ASSERT_TRUE(index.ok());
  // Skipped rows still count towards the block's range.
  const Ranges whole{{0, 7}};
  EXPECT_EQ(bloom_candidate_blocks(index->blocks, "alpha"), whole);
  EXPECT_EQ(bloom_candidate_blocks(index->blocks, "beta"), whole);
  EXPECT_EQ(bloom_candidate_blocks(index->blocks, ""), whole);  // row 6
}

}  // namespace
}  // namespace zarn::storage

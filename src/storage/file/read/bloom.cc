/*
 * Builds one keyed Bloom filter per block of rows of a string column, then narrows an equality
 * search to the blocks whose filter may hold the value. new_bloom_filter draws fresh keys for a
 * block, sizes the filter by the block's row count and inserts its values; bloom_candidate_blocks
 * later probes those filters. Insertion and probing must derive identical bit positions from
 * base_hashes, or a stored value would look absent and its block would be skipped.
 */
#include "storage/file/read/bloom.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sys/random.h>

namespace zarn::storage {

namespace {

using SipKey = std::array<uint64_t, 2>;

SipKey sip_key(const uint8_t* bytes) {
  SipKey key;
  std::memcpy(key.data(), bytes, 16);  // little-endian halves
  return key;
}

// SipHash-2-4: a keyed 64-bit hash, so the filter's bit positions depend on
// secret keys and not only on the data.
uint64_t siphash24(const SipKey& key, std::string_view in) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  };
  // Whole 8-byte words are mixed first: a 19-byte input gives full = 16 and leaves 3 bytes for the
  // last word.
  const size_t full = in.size() & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m;
    std::memcpy(&m, in.data() + i, 8);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The last word carries the length modulo 256 in its top byte, so short inputs that differ only
  // by trailing zero bytes still feed different words.
  uint64_t last = static_cast<uint64_t>(in.size()) << 56;
  for (size_t i = full; i < in.size(); ++i) last |= uint64_t{static_cast<uint8_t>(in[i])} << (8 * (i - full));
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

Result<BloomFilter::Keys> draw_keys() {
  BloomFilter::Keys keys;
  size_t filled = 0;
  while (filled < keys.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at `filled` until all 32 are drawn.
    ssize_t n = ::getrandom(keys.data() + filled, keys.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("getrandom", errno);
    }
    filled += static_cast<size_t>(n);
  }
  return keys;
}

}  // namespace

BloomFilter::BloomFilter(uint64_t expected_items, double fp_rate, const Keys& keys)
    : first_key_(sip_key(keys.data())), second_key_(sip_key(keys.data() + 16)) {
  const double items = static_cast<double>(std::max<uint64_t>(1, expected_items));
  const double ln2 = std::log(2.0);
  // For 8192 items at rate 0.01 this is 78521 bits, rounded up to 9816 bytes or 78528 bits, with 7
  // hashes and 1227 words.
  const double optimal_bits = std::ceil(-items * std::log(fp_rate) / (ln2 * ln2));
  const uint64_t bytes = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(optimal_bits / 8.0)));
  bit_count_ = bytes * 8;
  hash_count_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(optimal_bits / items * ln2)));
  words_.assign((bit_count_ + 63) / 64, 0);
}

std::pair<uint64_t, uint64_t> BloomFilter::base_hashes(std::string_view value) const {
  return {siphash24(first_key_, value), siphash24(second_key_, value)};
}

void BloomFilter::insert(std::string_view value) {
  auto [h1, h2] = base_hashes(value);
  for (uint32_t i = 0; i < hash_count_; ++i) {
    // The sum may wrap at 64 bits; that is harmless because may_contain wraps the same way.
    uint64_t bit = (h1 + i * h2) % bit_count_;
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

bool BloomFilter::may_contain(std::string_view value) const {
  auto [h1, h2] = base_hashes(value);
  for (uint32_t i = 0; i < hash_count_; ++i) {
    uint64_t bit = (h1 + i * h2) % bit_count_;
    // Bits are never cleared after insertion, so one clear bit proves absence.
    if (!(words_[bit / 64] >> (bit % 64) & 1)) return false;
  }
  return true;
}

Result<ColumnBloomIndex> new_bloom_filter(std::string_view column, std::span<const uint64_t> offsets,
                                          std::string_view data) {
  const uint64_t rows = offsets.empty() ? 0 : offsets.size() - 1;
  ColumnBloomIndex index;
  index.column = std::string(column);
  for (uint64_t first = 0; first < rows; first += kBloomBlockRows) {
    const uint64_t end = std::min(rows, first + kBloomBlockRows);
    ZARN_ASSIGN_OR_RETURN(BloomFilter::Keys keys, draw_keys());
    // Sized by the real block length: 10000 rows give blocks [0, 8192) and [8192, 10000), the
    // second sized for 1808 items.
    BloomFilter filter(end - first, kBloomFalsePositiveRate, keys);
    for (uint64_t r = first; r < end; ++r) {
      const uint64_t start = offsets[r], stop = offsets[r + 1];
      if (stop > data.size() || start > stop) continue;  // broken offsets: never read outside the data
      filter.insert(data.substr(start, stop - start));
    }
    index.blocks.push_back(BlockBloom{std::move(filter), first, end});
  }
  return index;
}

std::vector<std::pair<uint64_t, uint64_t>> bloom_candidate_blocks(std::span<const BlockBloom> blocks,
                                                                  std::string_view value) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const BlockBloom& block : blocks) {
    if (block.filter.may_contain(value)) ranges.emplace_back(block.first_row, block.end_row);
  }
  return ranges;
}

}  // namespace zarn::storage

// The table file's two mappings and its positioned reads: the point map
// holds the same bytes as the scan map at the same length and follows the
// file when it grows or the slot is dropped; read_at copies what the file
// holds and fails past the mapped length or where the file was cut short;
// the prefetch advice leaves every byte as it was, and a file's own fresh
// pages do not look cold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "storage/file/io/file_access.h"
#include "support/scratch_file.h"

namespace zarn::storage {
namespace {

using testing::ScratchFile;
using Bytes = std::vector<uint8_t>;

Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = uint8_t(rng());
  return out;
}

TEST(FileMaps, ThePointMapHoldsTheScanMapsBytesAndFollowsTheFile) {
  ScratchFile file;
  Bytes data = random_bytes(5 * kPageSize + 123, 3);
  file.append(data);
  MmapSlot slot;
  auto point = ensure_point_mmap(slot, file.fd());
  ASSERT_TRUE(point.ok()) << point.error().message;
  ASSERT_TRUE(slot.map);
  const auto scan = slot.map->bytes();
  const auto bytes = (*point)->bytes();
  ASSERT_EQ(bytes.size(), data.size());
  EXPECT_EQ(slot.mapped_length, data.size());
  EXPECT_NE(bytes.data(), scan.data());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin()));
  EXPECT_TRUE(std::equal(scan.begin(), scan.end(), data.begin()));
  // Asked again at the same length: the same maps.
  auto again = ensure_point_mmap(slot, file.fd());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), point->get());

  // The file grows: both maps are made anew at its length.
  const Bytes more = random_bytes(2 * kPageSize, 4);
  file.append(more);
  data.insert(data.end(), more.begin(), more.end());
  auto grown = ensure_point_mmap(slot, file.fd());
  ASSERT_TRUE(grown.ok());
  ASSERT_EQ((*grown)->bytes().size(), data.size());
  EXPECT_EQ(slot.map->bytes().size(), data.size());
  EXPECT_TRUE(std::equal((*grown)->bytes().begin(), (*grown)->bytes().end(), data.begin()));
  // The scan map alone re-made (a writer's read) drops the point map too.
  file.append(more);
  ASSERT_TRUE(ensure_mmap(slot, file.fd()).ok());
  EXPECT_FALSE(slot.point_map);
  ASSERT_TRUE(ensure_point_mmap(slot, file.fd()).ok());
  EXPECT_EQ(slot.point_map->bytes().size(), data.size() + more.size());
  invalidate_mmap(slot);
  EXPECT_FALSE(slot.map);
  EXPECT_FALSE(slot.point_map);
  EXPECT_EQ(slot.mapped_length, 0u);
}

TEST(FileMaps, ReadAtCopiesTheFileAndFailsPastItsEnd) {
  ScratchFile file;
  const Bytes data = random_bytes(3 * kPageSize + 17, 5);
  file.append(data);
  MmapSlot slot;
  // (offset, length) inside the file, across pages and up to its last byte.
  const std::pair<uint64_t, uint64_t> inside[] = {{0, 256}, {kPageSize - 5, 10}, {100, 2 * kPageSize},
                                                  {data.size() - 17, 17}, {data.size(), 0}};
  for (const auto& [offset, length] : inside) {
    Bytes got(length, 0xEE);
    Status read = read_at(slot, file.fd(), got.data(), length, offset);
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + offset)) << offset;
  }
  for (const auto& [offset, length] : {std::pair<uint64_t, uint64_t>{data.size() - 3, 4}, {data.size() + 1, 1}}) {
    Bytes got(length);
    Status read = read_at(slot, file.fd(), got.data(), length, offset);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, ErrorKind::UnexpectedEof) << read.error().message;
  }
  // Cut short behind the map's back: a read of the lost bytes fails, never
  // returns stale or zero bytes as data.
  ASSERT_TRUE(ensure_mmap(slot, file.fd()).ok());
  ASSERT_EQ(::ftruncate(file.fd(), kPageSize), 0);
  Bytes got(64);
  Status read = read_at(slot, file.fd(), got.data(), got.size(), 2 * kPageSize);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().kind, ErrorKind::UnexpectedEof);
}

TEST(FileMaps, PrefetchLeavesTheBytesAsTheyAre) {
  ScratchFile file;
  const Bytes data = random_bytes(40 * kPageSize + 9, 6);
  file.append(data);
  MmapSlot slot;
  auto point = ensure_point_mmap(slot, file.fd());
  ASSERT_TRUE(point.ok());
  // Unordered, repeated, neighbouring and out-of-range offsets.
  const uint64_t offsets[] = {7 * kPageSize + 3, 0, 7 * kPageSize, 8 * kPageSize, 39 * kPageSize, data.size() + 99,
                              data.size() - 1};
  // The file was just written: its pages are in the page cache.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE((*point)->looks_cold(uint64_t(i % 40) * kPageSize)) << i;
  EXPECT_FALSE((*point)->looks_cold(data.size()));
  prefetch_pages(**point, offsets);
  prefetch_pages(**point, {});
  prefetch_file_tail(file.fd(), data.size(), 16 * kPageSize);
  prefetch_file_tail(file.fd(), data.size(), 1000 * kPageSize);
  const auto bytes = (*point)->bytes();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), data.begin()));
}

}  // namespace
}  // namespace zarn::storage

// The table file's page cache stays within its page budget: reads of a file
// many times its size stay correct, a page read again since the clock hand
// last passed it survives an eviction, and a failed load neither caches nor
// evicts anything.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "storage/file/io/file_access.h"
#include "support/scratch_file.h"

namespace zarn::storage {
namespace {

using testing::ScratchFile;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kFilePages = 20;

struct CountingFile {
  ScratchFile file;
  Bytes data;
  std::map<uint64_t, int> loads;  // page number -> loads
  bool fail = false;

  CountingFile() {
    std::mt19937 rng(7);
    data.resize(kFilePages * kPageSize - 100);  // the last page is short
    for (uint8_t& b : data) b = uint8_t(rng());
    file.append(data);
  }
  PageCache::PageLoader loader() {
    return [this](uint64_t offset, std::span<uint8_t> page) -> Result<size_t> {
      if (fail) return not_connected("file not open");
      ++loads[offset / kPageSize];
      return pread_full(file.fd(), page, offset);
    };
  }
};

TEST(PageCache, ReadsStayCorrectWithinTheBudget) {
  for (size_t budget : {size_t{0}, 3 * kPageSize + 100, kDefaultPageCacheBytes}) {
    SCOPED_TRACE(budget);
    CountingFile f;
    PageCache cache(budget);
    const size_t limit = std::max<size_t>(1, budget / kPageSize);
    EXPECT_EQ(cache.max_pages(), limit);
    const auto load = f.loader();
    std::mt19937 rng(11);
    for (int k = 0; k < 300; ++k) {
      // Up to five pages at once: more than the small budgets hold.
      const uint64_t offset = rng() % f.data.size();
      const uint64_t length = std::min<uint64_t>(1 + rng() % (5 * kPageSize), f.data.size() - offset);
      Bytes out(length);
      ASSERT_TRUE(cache.read(offset, out, load).ok()) << offset << " " << length;
      ASSERT_TRUE(std::equal(out.begin(), out.end(), f.data.begin() + offset)) << offset << " " << length;
      ASSERT_LE(cache.page_count(), limit);
    }
    EXPECT_EQ(cache.page_count(), std::min<size_t>(limit, kFilePages));
  }
}

TEST(PageCache, EvictionSparesPagesReadAgainAndFailedLoadsChangeNothing) {
  CountingFile f;
  PageCache cache(3 * kPageSize);
  const auto load = f.loader();
  Bytes one(1);
  auto read_page = [&](uint64_t page) { return cache.read(page * kPageSize, one, load); };
  for (uint64_t page : {0, 1, 2, 0}) ASSERT_TRUE(read_page(page).ok());
  // Page 0 was read again, so page 1 makes room for page 3.
  ASSERT_TRUE(read_page(3).ok());
  ASSERT_TRUE(read_page(0).ok());
  EXPECT_EQ(f.loads[0], 1);
  ASSERT_TRUE(read_page(1).ok());
  EXPECT_EQ(f.loads[1], 2);
  EXPECT_EQ(cache.page_count(), 3u);

  f.fail = true;
  auto failed = read_page(7);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), not_connected("file not open"));
  EXPECT_EQ(cache.page_count(), 3u);
  f.fail = false;
  const std::map<uint64_t, int> before = f.loads;
  for (uint64_t page : {0, 1, 3}) {
    ASSERT_TRUE(cache.read(page * kPageSize, one, load).ok());
    EXPECT_EQ(one[0], f.data[page * kPageSize]);
  }
  EXPECT_EQ(f.loads, before);  // the three cached pages were all kept

  cache.clear();
  EXPECT_EQ(cache.page_count(), 0u);
  ASSERT_TRUE(read_page(5).ok());
  EXPECT_EQ(cache.page_count(), 1u);
}

}  // namespace
}  // namespace zarn::storage

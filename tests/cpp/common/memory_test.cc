#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <vector>

#include <arrow/memory_pool.h>

#include "common/memory.h"

namespace zarn {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kAlign = 64;

long minor_faults() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
}

// Buffers of `size` bytes, `count` of them, written whole and freed.
void write_and_free(int64_t size, int count) {
  auto* pool = memory::arrow_pool();
  std::vector<uint8_t*> blocks(static_cast<size_t>(count));
  for (auto& b : blocks) {
    ASSERT_TRUE(pool->Allocate(size, kAlign, &b).ok());
    std::memset(b, 1, static_cast<size_t>(size));
  }
  for (auto* b : blocks) pool->Free(b, size, kAlign);
}

// A second query's large buffers (columns of a few million rows) reuse the
// pages of the first's rather than faulting in fresh ones.
TEST(Memory, FreedLargePagesServeTheNextBuffers) {
  struct Case {
    int64_t size;
    int count;
  };
  for (const Case& c : {Case{64 * kMiB, 4}, Case{17 * kMiB, 6}}) {
    SCOPED_TRACE(c.size);
    memory::return_free_memory();
    write_and_free(c.size, c.count);
    const long before = minor_faults();
    write_and_free(c.size, c.count);
    const long pages = c.size * c.count / 4096;
    EXPECT_LT(minor_faults() - before, pages / 10);
  }
  memory::return_free_memory();
}

TEST(Memory, KeptLargeBlocksNeverAddToThePeak) {
  auto* pool = memory::arrow_pool();
  memory::return_free_memory();
  uint8_t* a = nullptr;
  ASSERT_TRUE(pool->Allocate(64 * kMiB, kAlign, &a).ok());
  pool->Free(a, 64 * kMiB, kAlign);
  EXPECT_GE(memory::kept_large_bytes(), size_t(64 * kMiB));

  // A request it fits takes it; one it is far too large for does not.
  uint8_t* b = nullptr;
  ASSERT_TRUE(pool->Allocate(40 * kMiB, kAlign, &b).ok());
  EXPECT_EQ(b, a);
  EXPECT_EQ(memory::kept_large_bytes(), 0u);
  pool->Free(b, 40 * kMiB, kAlign);
  ASSERT_TRUE(pool->Allocate(20 * kMiB, kAlign, &b).ok());
  EXPECT_NE(b, a);
  // The miss released the kept block before mapping a new one.
  EXPECT_EQ(memory::kept_large_bytes(), 0u);
  pool->Free(b, 20 * kMiB, kAlign);

  EXPECT_GT(memory::kept_large_bytes(), 0u);
  memory::return_free_memory();
  EXPECT_EQ(memory::kept_large_bytes(), 0u);

  // Smaller buffers growing past the most ever in use release the kept
  // blocks before they take new pages.
  ASSERT_TRUE(pool->Allocate(64 * kMiB, kAlign, &a).ok());
  pool->Free(a, 64 * kMiB, kAlign);
  ASSERT_GT(memory::kept_large_bytes(), 0u);
  std::vector<uint8_t*> small;
  while (memory::kept_large_bytes() > 0 && small.size() < 512) {
    ASSERT_TRUE(pool->Allocate(8 * kMiB, kAlign, &small.emplace_back()).ok());
  }
  EXPECT_EQ(memory::kept_large_bytes(), 0u);
  // Released once the smaller ones took what the kept block left to spare.
  EXPECT_GE(small.size(), 1u);
  for (auto* s : small) pool->Free(s, 8 * kMiB, kAlign);
}

TEST(Memory, ReallocationAcrossLargeSizesKeepsTheBytes) {
  auto* pool = memory::arrow_pool();
  const int64_t sizes[] = {1 * kMiB, 40 * kMiB, 100 * kMiB, 70 * kMiB, 8 * kMiB, 30 * kMiB};
  uint8_t* p = nullptr;
  ASSERT_TRUE(pool->Allocate(sizes[0], kAlign, &p).ok());
  for (int64_t i = 0; i < sizes[0]; ++i) p[i] = uint8_t(i * 7);
  int64_t size = sizes[0];
  for (int64_t next : sizes) {
    ASSERT_TRUE(pool->Reallocate(size, next, kAlign, &p).ok());
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % kAlign, 0u);
    const int64_t kept = std::min<int64_t>(sizes[0], next);
    for (int64_t i = 0; i < kept; i += 4099) ASSERT_EQ(p[i], uint8_t(i * 7)) << next;
    std::memset(p + kept, 2, static_cast<size_t>(next - kept));
    size = next;
  }
  pool->Free(p, size, kAlign);
  memory::return_free_memory();
}

}  // namespace
}  // namespace zarn

// The data-parallel pool: a child forked after the pool started runs its
// loops to the end (on its one thread) instead of waiting on pool threads
// it does not have.
#include "common/tasks/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>

#include "support/child_process.h"

namespace zarn::parallel {
namespace {

uint64_t sum_to(size_t n) {
  std::atomic<uint64_t> total{0};
  for_range(n, 64, [&](size_t b, size_t e) {
    uint64_t part = 0;
    for (size_t i = b; i < e; ++i) part += i;
    total.fetch_add(part);
  });
  return total.load();
}

TEST(Parallel, AForkedChildRunsItsLoopsToTheEnd) {
  const size_t n = 1 << 20;
  const uint64_t want = uint64_t{n} * (n - 1) / 2;
  ASSERT_EQ(sum_to(n), want);  // the pool's threads are started here
  const pid_t child = testing::spawn_child([&] {
    ::alarm(30);  // a loop that never ends fails the test instead of hanging it
    return sum_to(n) == want && concurrency() == 1 ? 0 : 1;
  });
  EXPECT_EQ(testing::wait_child(child), 0);
  EXPECT_EQ(sum_to(n), want);  // the parent's pool is untouched
}

// Work that only means something on each thread itself (a thread's free
// memory): it runs once per place in the pool, spread over its threads, and
// once on the calling thread alone where loops run inline.
TEST(Parallel, OnPoolThreadsRunsOncePerPoolPlace) {
  std::mutex m;
  std::multiset<std::thread::id> ran;
  auto note = [&] {
    std::lock_guard lock(m);
    ran.insert(std::this_thread::get_id());
  };
  on_pool_threads(note);
  EXPECT_EQ(ran.size(), concurrency());
  if (concurrency() > 1) EXPECT_GT(std::set<std::thread::id>(ran.begin(), ran.end()).size(), 1u);
  ran.clear();
  {
    InlineScope inline_scope;
    on_pool_threads(note);
  }
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(*ran.begin(), std::this_thread::get_id());
}

}  // namespace
}  // namespace zarn::parallel

// The parallelism choice of the batched GROUP BY fold and its worker
// permits.
#include <gtest/gtest.h>

#include <cstdlib>

#include "query/executor/aggregation/batch_fold.h"

namespace zarn::query {
namespace {

TEST(BatchFold, ParallelScanVariableAsksForThreads) {
  struct Case {
    const char* value;
    bool parallel;
    uint64_t threads;
  };
  // A leading plus is accepted. A minus, a word, a bare sign, an empty text or a number past 64
  // bits leaves the scan serial, and so does 1, as one thread shares nothing.
  for (const Case& c : {Case{"4", true, 4}, Case{"+4", true, 4}, Case{"64", true, 64}, Case{"1", false, 1},
                        Case{"0", false, 0}, Case{"-4", false, 0}, Case{"four", false, 0}, Case{"+", false, 0},
                        Case{"", false, 0}, Case{"99999999999999999999999", false, 0}}) {
    setenv("ZARN_PARALLEL_SCAN", c.value, 1);
    auto [parallel, threads] = choose_batch_parallelism();
    EXPECT_EQ(parallel, c.parallel) << c.value;
    // The thread count is compared only for parallel cases, so the third column is not checked in
    // the others.
    if (parallel) EXPECT_EQ(threads, c.threads) << c.value;
  }
  unsetenv("ZARN_PARALLEL_SCAN");
  EXPECT_FALSE(choose_batch_parallelism().first);
}

TEST(BatchFold, WorkerPermitsAreSharedAndGivenBack) {
  const uint64_t all = acquire_scan_workers(1000);
  EXPECT_LE(all, 8u);
  // The second call returns 0 at once and does not wait, so whatever was acquired must be released
  // or later callers find none.
  EXPECT_EQ(acquire_scan_workers(2), 0u);  // none left for a second statement
  release_scan_workers(all);
  const uint64_t again = acquire_scan_workers(1000);
  EXPECT_EQ(again, all);
  release_scan_workers(again);
}

}  // namespace
}  // namespace zarn::query

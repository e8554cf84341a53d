// The engine's data-parallel pool (work stealing). Callers see only these
// helpers; the pool behind them is created on first use.
#pragma once

#include <cstddef>
#include <functional>

namespace zarn::parallel {

// Number of worker threads of the pool.
size_t concurrency();

// Runs body(begin, end) over [0, n) in chunks of at least `grain` items,
// possibly in parallel; returns when every chunk has run. A thread waiting for
// the loop runs only the loop's own tasks, so callers may hold locks. In a
// process forked after the pool started, loops run on the calling thread.
void for_range(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body);

// Runs body(i) for every i in [0, n), possibly in parallel.
void for_each(size_t n, const std::function<void(size_t)>& body);

// Runs body once on as many of the pool's threads as take part within a
// short wait (the calling thread among them): for work that only means
// something on each thread itself, such as handing a thread's free memory
// back to the system. Best effort: a thread busy elsewhere is passed over.
void on_pool_threads(const std::function<void()>& body);

// While it lives, the loops above started on this thread run on this thread
// alone: for a thread that is already one of several working side by side,
// where splitting its small loops again only makes the pool's threads wait
// on each other.
class InlineScope {
 public:
  InlineScope();
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;
  ~InlineScope();

 private:
  bool previous_;
};

}  // namespace zarn::parallel

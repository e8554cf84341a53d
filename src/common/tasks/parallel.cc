#include "common/tasks/parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "common/tasks/statement.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ZARN_TSAN 1
#endif

namespace zarn::parallel {

namespace {

// Set in a child forked after the pool started: the child holds none of
// the pool's threads, and work handed to them would wait forever, so its
// loops run on the calling thread.
std::atomic<bool> forked_child{false};

tbb::task_arena& arena() {
  // Created on first use; one arena for the whole process.
  static tbb::task_arena* a = [] {
    ::pthread_atfork(nullptr, nullptr, [] { forked_child.store(true, std::memory_order_relaxed); });
    return new tbb::task_arena(std::max(1, static_cast<int>(tbb::info::default_concurrency())));
  }();
  return *a;
}

thread_local bool run_inline = false;

}  // namespace

InlineScope::InlineScope() : previous_(run_inline) { run_inline = true; }
InlineScope::~InlineScope() { run_inline = previous_; }

size_t concurrency() {
  if (forked_child.load(std::memory_order_relaxed)) return 1;
  return static_cast<size_t>(arena().max_concurrency());
}

void for_range(size_t n, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  if (n <= grain || run_inline || forked_child.load(std::memory_order_relaxed)) {
    body(0, n);
    return;
  }
#ifdef ZARN_TSAN
  // The pool's library is not instrumented: ThreadSanitizer would see its
  // hand-offs between threads as races. Its builds run the chunks here.
  for (size_t begin = 0; begin < n; begin += grain) body(begin, std::min(n, begin + grain));
  return;
#endif
  // The chunks work for the caller's statement: they see its cancel token
  // and charge its memory tracker on whichever thread runs them. A chunk
  // that opens a scope of its own binds a copy, never changes this state.
  StatementState* statement = current_statement();
  // Isolated: callers often hold a table lock while they wait, and a waiting
  // thread must not pick up an unrelated pool task that asks for that lock.
  arena().execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, grain), [&](const tbb::blocked_range<size_t>& r) {
        StatementBinding bound(statement);
        body(r.begin(), r.end());
      });
    });
  });
}

void for_each(size_t n, const std::function<void(size_t)>& body) {
  for_range(n, 1, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) body(i);
  });
}

void on_pool_threads(const std::function<void()>& body) {
  const size_t threads = concurrency();
  if (threads <= 1 || run_inline || forked_child.load(std::memory_order_relaxed)) {
    body();
    return;
  }
  // Each task waits a little for the others to start, so that no thread
  // runs two of them while another thread runs none.
  std::atomic<size_t> started{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  arena().execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, threads, 1), [&](const tbb::blocked_range<size_t>&) {
        body();
        started.fetch_add(1, std::memory_order_relaxed);
        while (started.load(std::memory_order_relaxed) < threads && std::chrono::steady_clock::now() < give_up)
          std::this_thread::yield();
      });
    });
  });
}

}  // namespace zarn::parallel

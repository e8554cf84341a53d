// Stopping a running statement from outside: a `CancelToken` is shared
// between whoever may cancel (a scheduler handle, an interrupted Python call)
// and the thread running the statement. Long loops call `check_cancelled()`
// at their batch boundaries; a set token makes it answer "query cancelled"
// (interrupted), and the statement unwinds like any failed one, before it
// writes anything.
//
// The token of the running statement belongs to the statement the thread
// works for (common/tasks/statement.h), installed by `CancelScope` or the
// query layer's statement context. The data-parallel pool
// (common/tasks/parallel.h) binds the caller's statement in its tasks, so
// kernels on pool threads see the token too. A check is one thread-local
// read, two pointer loads and one or two relaxed atomic loads: cheap per
// batch, not meant per row.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/result.h"
#include "common/tasks/statement.h"

namespace zarn {

class CancelToken {
 public:
  void cancel() { flag_.store(true, std::memory_order_release); }
  bool cancelled() const {
    if (flag_.load(std::memory_order_relaxed)) return true;
    return interrupts_ && interrupts_->load(std::memory_order_relaxed) != interrupts_seen_;
  }
  // The token also counts as cancelled once `counter` has moved from its
  // value now (the interrupt-signal counter: a signal handler may only bump
  // a counter, never find the tokens of the statements it stops).
  void follow_counter(const std::atomic<uint64_t>& counter) {
    interrupts_seen_ = counter.load(std::memory_order_relaxed);
    interrupts_ = &counter;
  }

 private:
  std::atomic<bool> flag_{false};
  const std::atomic<uint64_t>* interrupts_ = nullptr;
  uint64_t interrupts_seen_ = 0;
};

// The calling thread's token, or null. Whoever installed it keeps it alive.
const CancelToken* current_cancel_token();

// Installs `token` (null clears the slot) for the scope's lifetime.
class CancelScope {
 public:
  explicit CancelScope(const CancelToken* token);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() = default;

 private:
  StatementOverride scope_;
};

// True when the thread's statement has been cancelled.
bool cancel_requested();

// Error "query cancelled" (interrupted) when the thread's statement has been
// cancelled.
Status check_cancelled();
Error cancelled_error();

}  // namespace zarn

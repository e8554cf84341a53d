/*
 * Supplies the current instant from a replaceable process-wide clock, falling back to the steady
 * clock.
 */
#include "txn/clock.h"

#include <mutex>
#include <utility>

namespace zarn::txn {

namespace {

std::mutex& clock_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<TxnInstant()>& clock_slot() {
  static auto* f = new std::function<TxnInstant()>();
  return *f;
}

}  // namespace

TxnInstant txn_now() {
  std::function<TxnInstant()> clock;
  {
    std::lock_guard lock(clock_mutex());
    // Copied under the lock and called after its release, so a clock may itself call set_txn_clock
    // without deadlock.
    clock = clock_slot();
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

void set_txn_clock(std::function<TxnInstant()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_slot() = std::move(clock);
}

}  // namespace zarn::txn

// Stretches of rows folded in row order by whichever worker is free, each
// fold's output added by lanes soon after, while it is still in the caches:
// no worker waits for a whole batch of folds before the lanes start, and
// the outputs waiting for the lanes never outgrow a few places.
//
// Lane l adds stretch i only after the fold of stretch i has run and after
// lane l has added stretch i - 1; any worker may hold a lane, one at a time,
// so each lane's additions come one after the other in row order. The fold
// of stretch i writes place i % places, so it waits until every lane has
// added stretch i - places. A worker only waits (spinning) on work another
// running worker has claimed, so one worker alone finishes everything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/tasks/parallel.h"

namespace zarn::storage {

// Runs fold(worker, i) for every stretch i in [0, stretches) (worker: the
// task in [0, workers) running it, whose own totals it may add to) and
// add(lane, i) for every lane in [0, lanes) and stretch, as above. With
// `first_lane_leads`, the other lanes add stretch i only after lane 0 has
// (lane 0 may prepare what they read). A fold answering false, or stop()
// answering true, ends every worker early. Returns whether every fold and
// every addition ran.
// Idle rounds a worker yields in before it sleeps, and its sleep.
inline constexpr unsigned kYields = 16;
inline constexpr unsigned kIdleSleepMicros = 20;

template <class Fold, class Add, class Stop>
bool run_lane_pipeline(size_t workers, size_t stretches, size_t lanes, size_t places, Fold fold, Add add, Stop stop,
                       bool first_lane_leads = false) {
  if (stretches == 0) return true;
  if (lanes == 0 || places == 0 || workers == 0) return false;
  // Each lane on a cache line of its own: its holder writes it at every
  // stretch, every fold reads it.
  struct alignas(64) LaneState {
    std::atomic<size_t> next{0};  // the stretch it adds next
    std::atomic<bool> held{false};
  };
  std::unique_ptr<LaneState[]> lane(new LaneState[lanes]);
  std::unique_ptr<std::atomic<bool>[]> folded(new std::atomic<bool>[stretches]);
  for (size_t i = 0; i < stretches; ++i) folded[i].store(false, std::memory_order_relaxed);
  alignas(64) std::atomic<size_t> next_fold{0};
  std::atomic<size_t> lanes_left{lanes};
  std::atomic<bool> stopped{false};

  // Whether lane l may add stretch i.
  auto ready = [&](size_t l, size_t i) {
    if (!folded[i].load(std::memory_order_acquire)) return false;
    return !first_lane_leads || l == 0 || lane[0].next.load(std::memory_order_acquire) > i;
  };
  // Adds every folded stretch lane l has not added, unless another worker
  // holds it; whether it added any.
  auto drain = [&](size_t l) {
    LaneState& state = lane[l];
    size_t i = state.next.load(std::memory_order_acquire);
    if (i >= stretches || !ready(l, i)) return false;
    if (state.held.exchange(true, std::memory_order_acquire)) return false;
    i = state.next.load(std::memory_order_relaxed);
    const size_t from = i;
    while (i < stretches && ready(l, i) && !stopped.load(std::memory_order_relaxed)) {
      add(l, i);
      state.next.store(++i, std::memory_order_release);
    }
    if (i == stretches && from < stretches) lanes_left.fetch_sub(1, std::memory_order_acq_rel);
    state.held.store(false, std::memory_order_release);
    return i != from;
  };
  // Claims and folds the next stretch if its place is free; whether it did.
  auto fold_next = [&](size_t worker) {
    size_t i = next_fold.load(std::memory_order_relaxed);
    if (i >= stretches) return false;
    if (i >= places)
      for (size_t l = 0; l < lanes; ++l)
        if (lane[l].next.load(std::memory_order_acquire) <= i - places) return false;
    if (!next_fold.compare_exchange_strong(i, i + 1, std::memory_order_relaxed)) return false;
    if (!fold(worker, i)) {
      stopped.store(true, std::memory_order_relaxed);
      return false;
    }
    folded[i].store(true, std::memory_order_release);
    return true;
  };

  parallel::for_each(workers, [&](size_t worker) {
    unsigned idle = 0;
    while (!stopped.load(std::memory_order_relaxed) && lanes_left.load(std::memory_order_acquire) != 0) {
      if (stop()) {
        stopped.store(true, std::memory_order_relaxed);
        return;
      }
      // Lanes first: they free the places the next folds need.
      bool worked = false;
      for (size_t k = 0; k < lanes; ++k) worked |= drain((worker + k) % lanes);
      worked |= fold_next(worker);
      if (worked) {
        idle = 0;
        continue;
      }
      if (++idle < 64) {
#if defined(__SSE2__)
        _mm_pause();
#endif
      } else if (idle < 64 + kYields) {
        std::this_thread::yield();
      } else {
        // Nothing to claim for a while: a lane's holder, or a fold another
        // worker claimed, has the work. Yielding on would burn a core the
        // holder (on a loaded machine) may need; a short sleep frees it.
        std::this_thread::sleep_for(std::chrono::microseconds(kIdleSleepMicros));
      }
    }
  });
  return !stopped.load() && lanes_left.load() == 0;
}

}  // namespace zarn::storage

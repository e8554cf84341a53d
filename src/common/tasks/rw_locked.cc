#include "common/tasks/rw_locked.h"

#ifdef ZARN_LOCK_ORDER_CHECKS

#include <array>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define ZARN_HAS_SANITIZER_STACKS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ZARN_HAS_SANITIZER_STACKS 1
#endif
#ifdef ZARN_HAS_SANITIZER_STACKS
#include <sanitizer/common_interface_defs.h>
#endif

namespace zarn::lock_order {

namespace {
// How many locks of each rank the thread holds (a read lock may be held
// twice through two objects of one kind).
thread_local std::array<uint16_t, kMaxLockRank> held{};
}  // namespace

void acquire(LockRank rank) {
  const auto r = static_cast<uint8_t>(rank);
  if (r == 0) return;
  for (uint8_t above = r; above < kMaxLockRank; ++above) {
    if (held[above] == 0) continue;
    std::fprintf(stderr, "lock order violated: taking rank %u while holding rank %u\n", unsigned(r),
                 unsigned(above));
#ifdef ZARN_HAS_SANITIZER_STACKS
    __sanitizer_print_stack_trace();
#endif
    // ZARN_LOCK_ORDER_REPORT set: report every violation of a run and go on.
    if (!std::getenv("ZARN_LOCK_ORDER_REPORT")) std::abort();
    break;
  }
  ++held[r];
}

void release(LockRank rank) {
  const auto r = static_cast<uint8_t>(rank);
  if (r != 0 && held[r] > 0) --held[r];
}

}  // namespace zarn::lock_order

#endif

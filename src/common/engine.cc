#include "common/engine.h"

#include <array>
#include <atomic>
#include <mutex>

namespace zarn {

namespace {

// More slots than the process's `Lazy` objects; a slot beyond is a build
// fault, caught at the first request.
constexpr size_t kSlots = 128;

struct Engine {
  std::array<std::atomic<void*>, kSlots> parts{};
  std::array<engine_detail::InUse, kSlots> in_use{};
};

size_t g_slots = 0;  // under making()
constinit std::atomic<Engine*> g_engine{nullptr};
// Serialises making parts with replacing the engine, so no part lands in a
// replaced one. Recursive: a part's constructor may ask for another part.
std::recursive_mutex& making() {
  static std::recursive_mutex m;
  return m;
}

Engine& current() {
  if (Engine* e = g_engine.load(std::memory_order_acquire)) return *e;
  auto* made = new Engine();
  Engine* expected = nullptr;
  if (g_engine.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *expected;
}

}  // namespace

namespace engine_detail {

size_t assign_slot(std::atomic<size_t>& slot) {
  std::lock_guard lock(making());
  size_t given = slot.load(std::memory_order_acquire);
  if (given == kNoSlot) {
    given = g_slots++;
    slot.store(given, std::memory_order_release);
  }
  return given;
}

void* part(size_t slot, Make make, InUse in_use) {
  Engine* e = &current();
  if (slot >= kSlots) __builtin_trap();
  if (void* p = e->parts[slot].load(std::memory_order_acquire)) return p;
  std::lock_guard lock(making());
  e = &current();
  if (void* p = e->parts[slot].load(std::memory_order_acquire)) return p;
  void* p = make();
  e->in_use[slot] = in_use;
  e->parts[slot].store(p, std::memory_order_release);
  return p;
}

}  // namespace engine_detail

Status replace_engine() {
  std::lock_guard lock(making());
  Engine& old = current();
  for (size_t i = 0; i < kSlots; ++i) {
    const void* p = old.parts[i].load(std::memory_order_acquire);
    if (p && old.in_use[i] && old.in_use[i](p))
      return Error(ErrorKind::Other, "the engine cannot be replaced while a table is open");
  }
  // The old engine is left as it is: references taken from it stay valid.
  g_engine.store(new Engine(), std::memory_order_release);
  return ok_status();
}

}  // namespace zarn

// Process-wide registries are created on first use, never at import time,
// as parts of the engine (common/engine.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "common/engine.h"

namespace zarn {

// A lazily constructed part of the engine. The object lives as long as its
// engine, and the process's engine is never destroyed (so no shutdown-order
// hazards with the interpreter or other static objects). A type with
// `bool engine_in_use() const` tells whether the engine may be replaced.
template <class T>
class Lazy {
 public:
  constexpr Lazy() = default;
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& get() {
    size_t slot = slot_.load(std::memory_order_acquire);
    if (slot == engine_detail::kNoSlot) slot = engine_detail::assign_slot(slot_);
    return *static_cast<T*>(engine_detail::part(slot, &make, in_use_check()));
  }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  static void* make() { return new T(); }
  static engine_detail::InUse in_use_check() {
    if constexpr (requires(const T& t) { t.engine_in_use(); })
      return [](const void* p) { return static_cast<const T*>(p)->engine_in_use(); };
    else
      return nullptr;
  }

  // Given on first use: a constant-initialised `Lazy` is usable at any
  // point of the program's start.
  std::atomic<size_t> slot_{engine_detail::kNoSlot};
};

// Reference-counted shared objects are plain std::shared_ptr throughout.
template <class T>
using Shared = std::shared_ptr<T>;

}  // namespace zarn

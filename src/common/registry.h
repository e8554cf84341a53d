// Process-wide registries are created on first use, never at import time.
#pragma once

#include <memory>
#include <mutex>

namespace zarn {

// A lazily constructed process-wide object. The object lives for the rest of
// the process (never destroyed, so no shutdown-order hazards with the
// interpreter or other static objects).
template <class T>
class Lazy {
 public:
  T& get() {
    std::call_once(once_, [this] { ptr_ = new T(); });
    return *ptr_;
  }
  T* operator->() { return &get(); }

 private:
  std::once_flag once_;
  T* ptr_ = nullptr;
};

// Reference-counted shared objects are plain std::shared_ptr throughout.
template <class T>
using Shared = std::shared_ptr<T>;

}  // namespace zarn

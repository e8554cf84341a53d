// A value derived from an object that is never changed once shared (a
// parsed table footer), made on first use and kept with that object so that
// it lives and dies with it. A copy of the object starts without the value:
// the copy is made to be changed.
#pragma once

#include <memory>
#include <mutex>

namespace zarn {

template <class T>
class DerivedMemo {
 public:
  DerivedMemo() = default;
  DerivedMemo(const DerivedMemo&) {}
  DerivedMemo& operator=(const DerivedMemo&) {
    std::lock_guard hold(lock_);
    value_.reset();
    return *this;
  }

  // The kept value, or null before the first keep.
  std::shared_ptr<const T> get() const {
    std::lock_guard hold(lock_);
    return value_;
  }
  // Keeps `value` unless another caller kept one first; returns the kept one.
  std::shared_ptr<const T> keep(std::shared_ptr<const T> value) const {
    std::lock_guard hold(lock_);
    if (!value_) value_ = std::move(value);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  mutable std::shared_ptr<const T> value_;
};

}  // namespace zarn

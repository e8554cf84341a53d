// A value behind its own reader-writer lock. Objects shared between threads
// (the table file object, caches) hold each part as an RwLocked field, so
// that readers of one part never wait for writers of another.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zarn {

template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    ReadGuard(std::shared_mutex& m, const T& v) : lock_(m), value_(&v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    WriteGuard(std::shared_mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  ReadGuard read() const { return ReadGuard(mutex_, value_); }
  WriteGuard write() { return WriteGuard(mutex_, value_); }

  // A copy taken under the read lock.
  T snapshot() const { return *read(); }
  void set(T value) { *write() = std::move(value); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace zarn

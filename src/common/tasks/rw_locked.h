// A value behind its own reader-writer lock. Objects shared between threads
// (the table file object, caches) hold each part as an RwLocked field, so
// that readers of one part never wait for writers of another.
//
// A field may carry a rank (`LockRank`): a thread may take a ranked lock only
// while every ranked lock it holds has a lower rank, so fields taken together
// are always taken in one order and two threads cannot wait on each other.
// Builds with ZARN_LOCK_ORDER_CHECKS (Debug and TSan) check this on every
// acquisition and abort naming both ranks; other builds carry no cost.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zarn {

// 0: not ranked (not checked). Ranks are small (below kMaxLockRank).
enum class LockRank : uint8_t { kNone = 0 };
inline constexpr uint8_t kMaxLockRank = 32;

namespace lock_order {
#ifdef ZARN_LOCK_ORDER_CHECKS
// Aborts when the thread holds a ranked lock of rank >= `rank`; else counts
// `rank` as held.
void acquire(LockRank rank);
void release(LockRank rank);
#else
inline void acquire(LockRank) {}
inline void release(LockRank) {}
#endif
}  // namespace lock_order

template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  explicit RwLocked(LockRank rank) : rank_(rank) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    ReadGuard(ReadGuard&& other) noexcept
        : rank_(std::exchange(other.rank_, LockRank::kNone)), lock_(std::move(other.lock_)), value_(other.value_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (rank_ != LockRank::kNone) lock_order::release(rank_);
    }

   private:
    friend class RwLocked;
    ReadGuard(std::shared_mutex& m, const T& v, LockRank rank)
        : rank_((lock_order::acquire(rank), rank)), lock_(m), value_(&v) {}
    LockRank rank_;
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    WriteGuard(WriteGuard&& other) noexcept
        : rank_(std::exchange(other.rank_, LockRank::kNone)), lock_(std::move(other.lock_)), value_(other.value_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (rank_ != LockRank::kNone) lock_order::release(rank_);
    }

   private:
    friend class RwLocked;
    WriteGuard(std::shared_mutex& m, T& v, LockRank rank)
        : rank_((lock_order::acquire(rank), rank)), lock_(m), value_(&v) {}
    LockRank rank_;
    std::unique_lock<std::shared_mutex> lock_;
    T* value_;
  };

  ReadGuard read() const { return ReadGuard(mutex_, value_, rank_); }
  WriteGuard write() { return WriteGuard(mutex_, value_, rank_); }

  // A copy taken under the read lock.
  T snapshot() const { return *read(); }
  void set(T value) { *write() = std::move(value); }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
  LockRank rank_ = LockRank::kNone;
};

}  // namespace zarn

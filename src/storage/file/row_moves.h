// RowMoves: lets readers of a table object see its rows in one state while a
// save moves them between the places they are read from (memory, the
// pending-row log, the file's row groups). A move takes several steps (write
// the rows to their new place, publish it, drop them from memory), so a
// reader that read the places one by one between two steps would see the
// moved rows twice or not at all.
//
// A writer brackets every move with a Scope; scopes nest and may overlap.
// A reader calls `begin_read`, reads every place, and keeps what it read only
// when `unchanged_since` answers true; otherwise it reads again. Readers take
// no lock, so they never wait on a writer's locks nor change the lock order;
// they wait only while a move is under way. A thread inside a scope reads
// its own half-moved state without waiting (it would wait on itself).
#pragma once

#include <atomic>
#include <cstdint>

namespace zarn::storage {

class RowMoves {
 public:
  class Scope {
   public:
    explicit Scope(RowMoves& moves) : moves_(moves) {
      moves_.in_flight_.fetch_add(1);
      ++held_by_this_thread();
    }
    ~Scope() {
      --held_by_this_thread();
      // The generation moves before the move is seen to end, so a reader
      // that saw no move in flight at its end also sees the new generation.
      moves_.generation_.fetch_add(1);
      if (moves_.in_flight_.fetch_sub(1) == 1) moves_.in_flight_.notify_all();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RowMoves& moves_;
  };

  // Waits until no move is under way; the answer is the token to hand to
  // `unchanged_since` once every place was read.
  uint64_t begin_read() const {
    if (held_by_this_thread() > 0) return generation_.load();
    for (;;) {
      const uint64_t generation = generation_.load();
      const uint64_t moving = in_flight_.load();
      if (moving == 0) return generation;
      in_flight_.wait(moving);
    }
  }

  // True when no move began or ended since `begin_read` gave `token`: what
  // was read in between is one state of the rows.
  bool unchanged_since(uint64_t token) const {
    if (held_by_this_thread() > 0) return true;
    // The reads before must not be ordered after the checks below.
    std::atomic_thread_fence(std::memory_order_acquire);
    return in_flight_.load() == 0 && generation_.load() == token;
  }

  // Reads through `read` until it read one state of the rows.
  template <typename Read>
  auto read_stable(Read&& read) const {
    for (;;) {
      const uint64_t token = begin_read();
      auto result = read();
      if (unchanged_since(token)) return result;
    }
  }

 private:
  static int& held_by_this_thread() {
    thread_local int held = 0;
    return held;
  }

  mutable std::atomic<uint64_t> in_flight_{0};
  std::atomic<uint64_t> generation_{0};
};

}  // namespace zarn::storage

// Watches the sockets of connections whose statement is running: a client
// that closes its socket or resets it cannot read the answer any more, so
// its statement is cancelled rather than left to run to its end. One
// thread polls every watched socket; a watch lasts while its `Scope` lives.
// Starting and ending a watch makes no system call and wakes no thread
// (most statements end long before a hang-up could matter): the thread
// takes up new watches at its next round, within `kRound`, and only after
// a second without any watch does it sleep until the next one starts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zarn::server::pg {

class DisconnectWatch {
 public:
  static constexpr std::chrono::milliseconds kRound{50};

  DisconnectWatch();
  // Stops the polling thread; every `Scope` must have ended.
  ~DisconnectWatch();
  DisconnectWatch(const DisconnectWatch&) = delete;
  DisconnectWatch& operator=(const DisconnectWatch&) = delete;

  class Scope {
   public:
    Scope(DisconnectWatch& watch, int fd, std::function<void()> on_hangup);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    DisconnectWatch& watch_;
    uint64_t id_;
  };

 private:
  struct Entry {
    int fd;
    std::function<void()> on_hangup;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
  // The thread waits for a first watch without rounds: the next one to
  // start wakes it.
  bool asleep_ = false;
  // Woken when the watch stops.
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace zarn::server::pg

#include "server/pg/disconnect_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace zarn::server::pg {

namespace {

// A hung-up socket keeps reporting its hang-up: its statement is cancelled
// again at this pace (a statement may not have started when the first
// report came) without spinning.
constexpr int kRepeatMs = 100;
// Rounds stop after this long without a watch.
constexpr std::chrono::seconds kIdle{1};

}  // namespace

DisconnectWatch::DisconnectWatch() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { run(); });
}

DisconnectWatch::~DisconnectWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  thread_.join();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

DisconnectWatch::Scope::Scope(DisconnectWatch& watch, int fd, std::function<void()> on_hangup) : watch_(watch) {
  bool wake = false;
  {
    std::lock_guard lock(watch_.mutex_);
    id_ = watch_.next_id_++;
    watch_.entries_.emplace(id_, Entry{fd, std::move(on_hangup)});
    wake = watch_.asleep_;
  }
  if (wake) watch_.changed_.notify_all();
}

DisconnectWatch::Scope::~Scope() {
  // Under the lock: once the scope has ended its callback is never called.
  std::lock_guard lock(watch_.mutex_);
  watch_.entries_.erase(id_);
}

void DisconnectWatch::run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  auto last_watched = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (entries_.empty()) {
        if (std::chrono::steady_clock::now() - last_watched < kIdle) {
          changed_.wait_for(lock, kRound, [&] { return stopping_; });
        } else {
          asleep_ = true;
          changed_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
          asleep_ = false;
        }
      }
      if (stopping_) return;
      if (entries_.empty()) continue;
      last_watched = std::chrono::steady_clock::now();
      fds.clear();
      ids.clear();
      for (const auto& [id, entry] : entries_) {
        // Only a hang-up or an error: data the client sent ahead waits for
        // the connection to read it.
        fds.push_back(pollfd{entry.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    if (wake_[0] >= 0) fds.push_back(pollfd{wake_[0], POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), int(kRound.count()));
    if (ready <= 0) continue;
    if (wake_[0] >= 0 && (fds.back().revents & POLLIN)) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    bool hung_up = false;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        auto it = entries_.find(ids[i]);
        if (it == entries_.end()) continue;
        it->second.on_hangup();
        hung_up = true;
      }
    }
    if (hung_up) std::this_thread::sleep_for(std::chrono::milliseconds(kRepeatMs));
  }
}

}  // namespace zarn::server::pg

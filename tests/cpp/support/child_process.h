// Real child processes for tests of what several processes share. A child runs
// one function and exits with its return value; pipes order the steps of the
// parent and the child without any timing.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace zarn::testing {

// A one-way signal between processes.
class Signal {
 public:
  Signal() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void send() {
    char c = 1;
    (void)!::write(fds_[1], &c, 1);
  }
  // Blocks until the other side has sent.
  void wait() {
    char c;
    (void)!::read(fds_[0], &c, 1);
  }

 private:
  int fds_[2];
};

// Forks a child that runs `body` and exits with its result (without running
// the parent's exit handlers).
inline pid_t spawn_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for the child; its exit code, or -1 when it did not exit normally.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace zarn::testing

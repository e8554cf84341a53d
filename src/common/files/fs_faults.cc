/*
 * Puts a test-controlled failure in front of system calls that change files. arm_fault fills one
 * process-wide plan; each wrapper asks take_fault whether its call is the chosen one, then either
 * fails or passes on to the system.
 */
#include "common/files/fs_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace zarn::fs {

namespace {

struct Plan {
  std::atomic<bool> armed{false};
  std::atomic<uint8_t> op{0};
  std::atomic<uint8_t> kind{0};
  // Matching calls still to let through; the one that finds it at 0 fails.
  std::atomic<int64_t> countdown{-1};
  std::atomic<uint64_t> fired{0};
};

// Never destroyed, so calls made during static destruction still find it.
Plan& plan() {
  static Plan* p = new Plan;
  return *p;
}

// The kind of failure this call must have, when it is the armed one.
bool take_fault(FaultOp op, FaultKind& kind) {
  Plan& p = plan();
  if (!p.armed.load(std::memory_order_relaxed)) return false;
  if (p.op.load() != static_cast<uint8_t>(op)) return false;
  // With skip 2 the matching calls see 2, 1 and 0, and the third fires; the atomic decrement keeps
  // two threads from both seeing the same 0.
  const int64_t left = p.countdown.fetch_sub(1);
  if (left != 0) return false;
  p.armed.store(false);
  p.fired.fetch_add(1);
  kind = static_cast<FaultKind>(p.kind.load());
  return true;
}

int fail(FaultKind kind) {
  // SIGKILL cannot be caught, so no destructor or exit handler runs.
  if (kind == FaultKind::Kill) ::kill(::getpid(), SIGKILL);
  errno = kind == FaultKind::Io ? EIO : ENOSPC;
  return -1;
}

}  // namespace

void arm_fault(FaultOp op, uint64_t skip, FaultKind kind) {
  Plan& p = plan();
  // Disarmed while the fields change, so a call that finds it so passes through instead of
  // matching a half-set plan.
  p.armed.store(false);
  p.op.store(static_cast<uint8_t>(op));
  p.kind.store(static_cast<uint8_t>(kind));
  p.countdown.store(static_cast<int64_t>(skip));
  p.armed.store(true);
}

void disarm_faults() { plan().armed.store(false); }

// A short write counts twice once its follow-up failure has fired too.
uint64_t faults_fired() { return plan().fired.load(); }

ssize_t write(int fd, const void* data, size_t size) {
  FaultKind kind{};
  if (take_fault(FaultOp::Write, kind)) {
    // Half of a single byte would be 0 and make no progress, so a ShortWrite of size under 2 fails
    // outright with ENOSPC.
    if (kind != FaultKind::ShortWrite || size < 2) return fail(kind);
    // Half of it lands; the caller's next try for the rest fails.
    arm_fault(FaultOp::Write, 0, FaultKind::NoSpace);
    return ::write(fd, data, size / 2);
  }
  return ::write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  FaultKind kind{};
  if (take_fault(FaultOp::Write, kind)) {
    if (kind != FaultKind::ShortWrite || size < 2) return fail(kind);
    // The follow-up is tied to no descriptor: the next write or pwrite in the process takes it.
    arm_fault(FaultOp::Write, 0, FaultKind::NoSpace);
    return ::pwrite(fd, data, size / 2, offset);
  }
  return ::pwrite(fd, data, size, offset);
}

int fsync(int fd) {
  FaultKind kind{};
  // A sync has no short form, so ShortWrite becomes EIO.
  if (take_fault(FaultOp::Sync, kind)) return fail(kind == FaultKind::ShortWrite ? FaultKind::Io : kind);
  return ::fsync(fd);
}

int fdatasync(int fd) {
  FaultKind kind{};
  if (take_fault(FaultOp::Sync, kind)) return fail(kind == FaultKind::ShortWrite ? FaultKind::Io : kind);
  return ::fdatasync(fd);
}

int rename(const char* from, const char* to) {
  FaultKind kind{};
  if (take_fault(FaultOp::Rename, kind)) return fail(kind == FaultKind::ShortWrite ? FaultKind::Io : kind);
  return ::rename(from, to);
}

int ftruncate(int fd, off_t length) {
  FaultKind kind{};
  if (take_fault(FaultOp::Truncate, kind)) return fail(kind == FaultKind::ShortWrite ? FaultKind::Io : kind);
  return ::ftruncate(fd, length);
}

}  // namespace zarn::fs

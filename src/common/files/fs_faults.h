// The engine's file system calls that change files (write, pwrite, fsync,
// rename, ftruncate), each with a point where a test can make it fail.
// Off by default: an unarmed call costs one relaxed atomic load. Armed, the
// n-th matching call from then on fails once, with ENOSPC, EIO, or as a
// short write (half the bytes written, then ENOSPC on the rest), so that
// tests can check that every write road reports the failure and leaves the
// table with exactly the rows it acknowledged; or the process is killed
// (SIGKILL) in place of the call, so that a test's child process stops at
// exactly that step of a change, as a crash would stop it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zarn::fs {

enum class FaultOp : uint8_t { Write, Sync, Rename, Truncate };
enum class FaultKind : uint8_t { NoSpace, Io, ShortWrite, Kill };

// The call of `op` after `skip` more such calls fails as `kind`, once.
// Another arm replaces the earlier one.
void arm_fault(FaultOp op, uint64_t skip, FaultKind kind);
void disarm_faults();
// How many armed faults have fired since the process started.
uint64_t faults_fired();

// As the system calls of the same names, with the fault point in front.
ssize_t write(int fd, const void* data, size_t size);
ssize_t pwrite(int fd, const void* data, size_t size, off_t offset);
int fsync(int fd);
int fdatasync(int fd);
int rename(const char* from, const char* to);
int ftruncate(int fd, off_t length);

// Arms a fault for the life of the object (tests).
class ScopedFault {
 public:
  ScopedFault(FaultOp op, uint64_t skip, FaultKind kind) { arm_fault(op, skip, kind); }
  ~ScopedFault() { disarm_faults(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace zarn::fs

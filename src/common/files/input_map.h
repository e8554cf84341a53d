// A read-only shared mapping of an input file that another process may cut
// short while it is read. Touching a page of a plain mapping past the file's
// new end raises SIGBUS and ends the process; a page of an InputMap reads
// as zeros instead, and the map remembers it was cut short so that the
// reader can report the change as an error.
//
// The first InputMap installs one process-wide SIGBUS handler. A fault in a
// live InputMap maps anonymous zero pages from the faulting page to the
// map's end and sets its mark; any other SIGBUS goes to the handler that was
// installed before (Python's faulthandler, for one) or, where there was
// none, takes the default action as if this handler did not exist. The
// handler reads a fixed table of atomic slots, taking no lock.
//
// The bytes a reader saw before the cut are the file's; those after are
// zeros, so a reader must test cut_short() after its last read and before
// it trusts an answer built from the bytes.
#pragma once

#include <cstddef>

#include "common/result.h"

namespace zarn::fs {

class InputMap {
 public:
  InputMap() = default;
  InputMap(InputMap&&) noexcept;
  InputMap& operator=(InputMap&&) noexcept;
  InputMap(const InputMap&) = delete;
  InputMap& operator=(const InputMap&) = delete;
  ~InputMap();

  // Maps `length` (> 0) bytes of `fd` from offset 0, read-only. Not
  // applicable when every slot of the table is taken (the caller reads the
  // file instead); other error with the system's reason when mmap fails.
  static FastPath<InputMap> open(int fd, size_t length);

  const char* data() const { return static_cast<const char*>(base_); }
  size_t size() const { return length_; }
  // Whether a page past the file's end was touched and read as zeros.
  bool cut_short() const;

 private:
  void release();
  void* base_ = nullptr;
  size_t length_ = 0;
  int slot_ = -1;
};

}  // namespace zarn::fs

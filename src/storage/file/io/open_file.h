// An owned file descriptor: closed when dropped, moved but never copied.
#pragma once

#include <string>

#include "common/result.h"

namespace zarn::storage {

class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { reset(); }
  OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release();
  void reset();

  // open(2) with O_CLOEXEC added; the operating-system error names the path.
  static Result<OpenFile> open(const std::string& path, int flags, int mode = 0666);
  // Opens a regular file for reading; anything else at the path (a FIFO, a
  // directory, a device) is invalid data, answered without waiting.
  static Result<OpenFile> open_read_only(const std::string& path);

 private:
  int fd_ = -1;
};

}  // namespace zarn::storage

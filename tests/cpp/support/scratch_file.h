// A scratch file opened for reading and writing, removed when the test ends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "scratch_dir.h"

namespace zarn::testing {

class ScratchFile {
 public:
  ScratchFile() {
    fd_ = ::open((dir_ / "file").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  ~ScratchFile() { ::close(fd_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  int fd() const { return fd_; }
  void append(const std::vector<uint8_t>& b) {
    ASSERT_EQ(::pwrite(fd_, b.data(), b.size(), ::lseek(fd_, 0, SEEK_END)), ssize_t(b.size()));
  }
  void rewrite(const std::vector<uint8_t>& b) {
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    append(b);
  }

 private:
  ScratchDir dir_;
  int fd_ = -1;
};

}  // namespace zarn::testing

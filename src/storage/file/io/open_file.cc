#include "storage/file/io/open_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace zarn::storage {

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int OpenFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void OpenFile::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<OpenFile> OpenFile::open(const std::string& path, int flags, int mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error("open " + path, errno);
  return OpenFile(fd);
}

Result<OpenFile> OpenFile::open_read_only(const std::string& path) { return open(path, O_RDONLY); }

}  // namespace zarn::storage

#include "storage/file/io/open_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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

Result<OpenFile> OpenFile::open_read_only(const std::string& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer that never
  // comes; a regular file reads the same either way.
  ZARN_ASSIGN_OR_RETURN(OpenFile f, open(path, O_RDONLY | O_NONBLOCK));
  struct stat sb {};
  if (::fstat(f.fd(), &sb) != 0) return os_error("stat " + path, errno);
  if (!S_ISREG(sb.st_mode)) return invalid_data("Not a table file (not a regular file): {}", path);
  return f;
}

}  // namespace zarn::storage

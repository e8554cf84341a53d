/*
 * Opens a file, checks its size and maps it shared, through one descriptor that any later failure
 * closes before returning.
 */
#include "common/files/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::fs {

Result<FileMapping> map_whole_file(const std::filesystem::path& path, bool writable, uint64_t min_length,
                                   std::string_view what, bool keep_fd) {
  const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return os_error("open " + path.string(), errno);
  FileMapping out;
  if (::fstat(fd, &out.status) != 0) {
    // Built before close, which may overwrite errno.
    Error e = os_error("stat " + path.string(), errno);
    ::close(fd);
    return e;
  }
  if (static_cast<uint64_t>(out.status.st_size) < min_length) {
    ::close(fd);
    return invalid_data("{} {} is truncated", what, path.string());
  }
  out.length = static_cast<size_t>(out.status.st_size);
  void* map = ::mmap(nullptr, out.length, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  const int map_errno = errno;
  // A mapping outlives its descriptor, so fd stays open only when the caller asked for it and the
  // map succeeded.
  if (map == MAP_FAILED || !keep_fd) ::close(fd);
  if (map == MAP_FAILED) {
    // The kind is then forced to Other, so even ENOMEM does not surface as OutOfMemory.
    Error e = os_error("", map_errno);
    e.kind = ErrorKind::Other;
    return e;
  }
  out.data = static_cast<uint8_t*>(map);
  if (keep_fd) out.fd = fd;
  return out;
}

}  // namespace zarn::fs

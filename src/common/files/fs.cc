/*
 * Writes, syncs and reads files, retrying reads, writes and syncs that a signal interrupted and
 * naming the path in the errors it builds. Writes, syncs and renames go through the wrappers of
 * fs_faults.h, so tests can make them fail; the other calls go straight to the system.
 */
#include "common/files/fs.h"
#include "common/files/fs_faults.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarn::fs {

namespace {

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A write may take fewer bytes than asked, so the loop advances by what was taken; empty data
// makes no call.
Status write_all(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = zarn::fs::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + path, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok_status();
}

}  // namespace

Status sync_fd(int fd, std::string_view path_for_errors) {
  while (zarn::fs::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    return os_error("fsync " + std::string(path_for_errors), errno);
  }
  return ok_status();
}

Status datasync_fd(int fd, std::string_view path_for_errors) {
  while (zarn::fs::fdatasync(fd) != 0) {
    if (errno == EINTR) continue;
    return os_error("fdatasync " + std::string(path_for_errors), errno);
  }
  return ok_status();
}

Status sync_parent_dir(const std::string& path) {
  std::string dir = parent_of(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error("open directory " + dir, errno);
  Status st = sync_fd(fd, dir);
  ::close(fd);
  return st;
}

Status write_file_atomic(const std::string& path, std::string_view data, bool sync) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error("create " + tmp, errno);
  Status st = write_all(fd, data, tmp);
  if (st.ok() && sync) st = sync_fd(fd, tmp);
  // Close can report a late write failure, but an earlier error is kept as the cause.
  if (::close(fd) != 0 && st.ok()) st = os_error("close " + tmp, errno);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (zarn::fs::rename(tmp.c_str(), path.c_str()) != 0) {
    // Taken before unlink can change errno.
    Error e = os_error("rename " + tmp, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename has already happened, so an error from here comes with the new data in place.
  if (sync) return sync_parent_dir(path);
  return ok_status();
}

Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("open " + path, errno);
  std::string out;
  struct stat sb {};
  // The size is only a hint to reserve; after a failed stat or a size of 0 the loop still reads to
  // the end.
  if (::fstat(fd, &sb) == 0 && sb.st_size > 0) out.reserve(static_cast<size_t>(sb.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = os_error("read " + path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool exists(const std::string& path) {
  struct stat sb {};
  // False for any failure of stat, including a denied directory or a dangling symlink.
  return ::stat(path.c_str(), &sb) == 0;
}

}  // namespace zarn::fs

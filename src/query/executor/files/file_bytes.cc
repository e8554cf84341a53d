#include "query/executor/files/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/format.h"
#include "common/tasks/parallel.h"
#include "common/tasks/query_memory.h"
#include "query/executor/files/file_paths.h"

namespace zarn::query::files {

FileBytes::FileBytes(FileBytes&& o) noexcept { *this = std::move(o); }

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  if (this == &o) return *this;
  data_ = o.data_;
  size_ = o.size_;
  map_ = std::move(o.map_);
  owned_ = std::move(o.owned_);
  opened_ = o.opened_;
  o.data_ = "";
  o.size_ = 0;
  return *this;
}

FileBytes::~FileBytes() = default;

Result<FileBytes> read_file_bytes(const std::string& path, std::string_view kind, bool map_any_size) {
  ZARN_TRY(check_file_access(path));
  ZARN_TRY(require_regular_input(path, kind));
  // Not blocking: a file swapped for a FIFO after the check opens at once.
  const std::string opened = session_file_path(path);
  int fd = ::open(opened.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return not_found("Cannot open {} file '{}': {}", kind, path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(ErrorKind::Io, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return invalid_input("Cannot read {} file '{}': it is not a regular file", kind, path);
  FileBytes out;
  out.opened_ = st;
  const size_t size = static_cast<size_t>(st.st_size);
  if (size == 0) return out;
  if (size < kReadWholeThreshold || map_any_size) {
    FastPath<fs::InputMap> map = fs::InputMap::open(fd, size);
    if (map.is_error()) return std::move(map).error();
    if (map.ok()) {
      ::madvise(const_cast<char*>(map.value().data()), size, MADV_SEQUENTIAL);
      out.map_ = std::move(map).value();
      out.data_ = out.map_.data();
      out.size_ = size;
      return out;
    }
    // No slot left to guard another map: read the file instead.
  }
  out.owned_.reset(new char[size + 1]);
  // Read in pieces side by side: one read() of a file this size is bound by
  // one thread's copy out of the page cache.
  constexpr size_t kPiece = size_t(64) << 20;
  const size_t pieces = (size + kPiece - 1) / kPiece;
  std::vector<size_t> got(pieces, 0);
  std::vector<int> failed(pieces, 0);
  parallel::for_each(pieces, [&](size_t p) {
    const size_t begin = p * kPiece;
    const size_t want = std::min(kPiece, size - begin);
    while (got[p] < want) {
      ssize_t n = ::pread(fd, out.owned_.get() + begin + got[p], want - got[p], static_cast<off_t>(begin + got[p]));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed[p] = errno;
        return;
      }
      if (n == 0) return;
      got[p] += size_t(n);
    }
  });
  // A file that shrank while it was read ends at its first short piece.
  size_t total = 0;
  for (size_t p = 0; p < pieces; ++p) {
    if (failed[p]) return other_error("read error: {}", std::strerror(failed[p]));
    total += got[p];
    if (got[p] < std::min(kPiece, size - p * kPiece)) break;
  }
  out.data_ = out.owned_.get();
  out.size_ = total;
  return out;
}

Status FileBytes::check_mapped_unchanged(const std::string& path, std::string_view kind) const {
  if (map_.data() == nullptr) return ok_status();
  return check_unchanged(path, kind);
}

Status FileBytes::check_unchanged(const std::string& path, std::string_view kind) const {
  struct stat now {};
  const bool same = !map_.cut_short() && ::stat(session_file_path(path).c_str(), &now) == 0 && now.st_dev == opened_.st_dev &&
                    now.st_ino == opened_.st_ino && now.st_size == opened_.st_size && now.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec && now.st_ctim.tv_sec == opened_.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == opened_.st_ctim.tv_nsec;
  if (!same) return invalid_data("{} file '{}' changed while it was read", kind, path);
  return ok_status();
}

namespace {

class KeepingBuffer : public arrow::Buffer {
 public:
  KeepingBuffer(std::string_view bytes, std::shared_ptr<const void> owner)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(bytes.data()), int64_t(bytes.size())), owner_(std::move(owner)) {}

 private:
  std::shared_ptr<const void> owner_;
};

}  // namespace

std::shared_ptr<arrow::Buffer> buffer_keeping(std::string_view bytes, std::shared_ptr<const void> owner) {
  return std::make_shared<KeepingBuffer>(bytes, std::move(owner));
}

namespace {

// The inflated size a gzip file's last member records (modulo 2^32), as a
// first capacity: never more than deflate can inflate the file's bytes to,
// so that a damaged trailer cannot ask for more; 0 when it cannot be read.
uint64_t recorded_inflated_size(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  unsigned char tail[4] = {0, 0, 0, 0};
  bool read = std::fseek(f, 0, SEEK_END) == 0;
  const long size = read ? std::ftell(f) : -1;
  read = read && size >= 4 && std::fseek(f, -4, SEEK_END) == 0 && std::fread(tail, 1, 4, f) == 4;
  std::fclose(f);
  if (!read) return 0;
  const uint64_t recorded =
      uint64_t(tail[0]) | uint64_t(tail[1]) << 8 | uint64_t(tail[2]) << 16 | uint64_t(tail[3]) << 24;
  constexpr uint64_t kMaxDeflateRatio = 1032;
  return std::min(recorded, uint64_t(size) * kMaxDeflateRatio);
}

}  // namespace

Result<FileBytes> read_gzip_file_bytes(const std::string& path, std::string_view kind) {
  ZARN_TRY(check_file_access(path));
  ZARN_TRY(require_regular_input(path, kind));
  // The inflated bytes are the statement's to hold: each capacity is charged
  // to its memory budget before it is allocated, so that a file inflating
  // past the budget stops there.
  auto charge = [&](uint64_t bytes) {
    return charge_statement_memory(bytes, zarn::format("inflating {} file '{}'", kind, path),
                                   "read the file uncompressed");
  };
  const std::string opened = session_file_path(path);
  uint64_t capacity = std::max<uint64_t>(recorded_inflated_size(opened), 1 << 16);
  ZARN_TRY(charge(capacity + 1));
  gzFile f = gzopen(opened.c_str(), "rb");
  if (!f) return not_found("Cannot open {} file '{}': {}", kind, path, std::strerror(errno));
  std::unique_ptr<char[]> buffer(new char[capacity + 1]);
  uint64_t size = 0;
  int n = 0;
  for (;;) {
    if (size == capacity) {
      const uint64_t grown = capacity * 2;
      if (Status charged = charge(grown + 1); !charged.ok()) {
        gzclose(f);
        return std::move(charged).error();
      }
      std::unique_ptr<char[]> larger(new char[grown + 1]);
      std::memcpy(larger.get(), buffer.get(), size);
      buffer = std::move(larger);
      capacity = grown;
    }
    n = gzread(f, buffer.get() + size, unsigned(std::min<uint64_t>(capacity - size, 1u << 30)));
    if (n <= 0) break;
    size += uint64_t(n);
  }
  int err = 0;
  std::string message = n < 0 ? gzerror(f, &err) : "";
  gzclose(f);
  if (n < 0) return invalid_data("{} (file '{}')", message, path);
  FileBytes out;
  out.owned_ = std::move(buffer);
  out.data_ = out.owned_.get();
  out.size_ = size;
  return out;
}

}  // namespace zarn::query::files

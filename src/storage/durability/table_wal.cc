#include "storage/durability/table_wal.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "common/files/fs.h"
#include "common/registry.h"
#include "common/files/fs_faults.h"
#include "storage/file/io/file_access.h"

namespace zarn::storage {

namespace {

constexpr char kWalMagic[8] = {'Z', 'A', 'R', 'N', 'W', 'A', 'L', '\0'};

uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The header's version field (little-endian, at offset 8).
uint32_t header_version(std::string_view header) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(header[8 + i])) << (8 * i);
  return v;
}

// ---- the process-wide registry of open writers ----

struct WalRegistry {
  std::mutex mu;
  std::condition_variable closed;  // a writer has been written out and closed
  std::unordered_map<std::string, std::weak_ptr<TableWal>> writers;
};

Lazy<WalRegistry> g_wal_registry;

// One key per file, however the caller spelled its path.
std::string registry_key(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
  return ec ? path : p.string();
}

Status write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = zarn::fs::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Result<uint64_t> file_size(int fd, const std::string& path) {
  struct stat sb {};
  if (::fstat(fd, &sb) != 0) return os_error("stat " + path, errno);
  return static_cast<uint64_t>(sb.st_size);
}

// The marker of an earlier log gives a length of that log: left beside the
// new one, it would read as "replayed up to here" once this log grows to
// that length, and the open would skip its records. It goes (for good: the
// directory is synced) before the new log can hold a record; a crash after
// the truncate leaves an empty log, which nothing replays.
Status forget_replayed_length(const std::string& path) {
  const std::string marker = wal_marker_path(path);
  if (::unlink(marker.c_str()) != 0) return errno == ENOENT ? ok_status() : os_error("remove " + marker, errno);
  return fs::sync_parent_dir(marker);
}

std::string header_bytes(uint64_t base_row_id) {
  std::string h(kWalMagic, sizeof kWalMagic);
  const uint32_t version = kWalVersion, reserved = 0;
  h.append(reinterpret_cast<const char*>(&version), 4);
  h.append(reinterpret_cast<const char*>(&base_row_id), 8);
  h.append(reinterpret_cast<const char*>(&reserved), 4);
  return h;
}
}  // namespace

// Builds writers and hands them out through the registry; the caller holds
// the registry lock throughout.
struct WalOpener {
  WalRegistry& reg;
  std::unique_lock<std::mutex> lock;
  std::string key;

  explicit WalOpener(const std::string& path)
      : reg(g_wal_registry.get()), lock(reg.mu), key(registry_key(path)) {}

  // The live writer of the log, waiting for one that is being closed.
  std::shared_ptr<TableWal> live() {
    for (;;) {
      auto it = reg.writers.find(key);
      if (it == reg.writers.end()) return nullptr;
      if (auto w = it->second.lock()) return w;
      reg.closed.wait(lock);
    }
  }

  std::shared_ptr<TableWal> adopt(const std::string& path, int fd, uint32_t version, uint64_t count) {
    std::shared_ptr<TableWal> w(new TableWal(path, fd, version, count), [&r = reg, k = key](TableWal* t) {
      std::lock_guard<std::mutex> g(r.mu);
      delete t;  // writes the buffer out and closes the file
      auto it = r.writers.find(k);
      if (it != r.writers.end() && it->second.expired()) r.writers.erase(it);
      r.closed.notify_all();
    });
    reg.writers[key] = w;
    return w;
  }

  // The writer of a log this process has just created empty (fd): the old
  // log's marker dropped, then the header written.
  Result<std::shared_ptr<TableWal>> start(const std::string& path, int fd, uint64_t base_row_id) {
    Status st = forget_replayed_length(path);
    if (st.ok()) st = write_all(fd, header_bytes(base_row_id), path);
    if (!st.ok()) {
      ::close(fd);
      return std::move(st).error();
    }
    auto w = adopt(path, fd, kWalVersion, 0);
    w->whole_end_ = kWalHeaderSize;
    return w;
  }

  // Creates (truncating) the file and writes the header. Opened for reading
  // too: a write-out reads what other processes appended.
  Result<std::shared_ptr<TableWal>> create_fresh(const std::string& path, uint64_t base_row_id) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return os_error("create " + path, errno);
    return start(path, fd, base_row_id);
  }

  // Opens an existing log as it stands. A torn tail is left where it is:
  // this process may not hold the table's lock, and what looks torn may be
  // another process's record half written. The first write-out, which runs
  // under that lock, cuts what is still torn then.
  Result<std::shared_ptr<TableWal>> open_existing(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return os_error("open " + path, errno);
    auto fail = [fd](Error e) -> Result<std::shared_ptr<TableWal>> {
      ::close(fd);
      return e;
    };
    auto bytes = fs::read_file(path);
    if (!bytes.ok()) return fail(std::move(bytes).error());
    if (bytes->size() < kWalHeaderSize) return fail(unexpected_eof("failed to fill whole buffer"));
    if (std::memcmp(bytes->data(), kWalMagic, sizeof kWalMagic) != 0) return fail(invalid_data("Invalid WAL magic"));
    uint32_t version = header_version(*bytes);
    WalContents contents{std::move(*bytes), kWalHeaderSize, version};
    // Finding a torn tail needs the frames only, not the rows they hold.
    WalFrames walked = scan_wal_frames(contents);
    auto w = adopt(path, fd, contents.version, (walked.end - kWalHeaderSize) / 100);
    if (!walked.stop) w->whole_end_ = walked.end;
    return w;
  }

  // Opens a log shorter than its header, as a crash in its creation leaves
  // it, or as another process's creation shows it for a moment. Without the
  // table's lock it may not be cut: the first write-out writes the header.
  Result<std::shared_ptr<TableWal>> open_short(const std::string& path, uint64_t base_row_id) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return os_error("open " + path, errno);
    auto w = adopt(path, fd, kWalVersion, 0);
    w->base_row_id_ = base_row_id;
    return w;
  }

  // Creates a missing log, never one that appeared meanwhile: another
  // process may have created it and logged records since.
  Result<std::optional<std::shared_ptr<TableWal>>> create_new(const std::string& path, uint64_t base_row_id) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) return std::optional<std::shared_ptr<TableWal>>();
      return os_error("create " + path, errno);
    }
    ZARN_ASSIGN_OR_RETURN(auto w, start(path, fd, base_row_id));
    return std::optional(std::move(w));
  }
};

// ---- TableWal ----

TableWal::TableWal(std::string path, int fd, uint32_t version, uint64_t record_count)
    : path_(std::move(path)), fd_(fd), version_(version), record_count_(record_count) {
  buffer_.reserve(kWalBufferSize);
}

TableWal::~TableWal() {
  // A failure here cannot be reported; callers flush after each unit.
  (void)flush();
  ::close(fd_);
}

uint64_t TableWal::record_count() const {
  std::lock_guard<std::mutex> g(mu_);
  return record_count_;
}

Status TableWal::write_out_locked(std::string_view bytes) {
  // A failed write must not leave part of a record at the end of the log:
  // records appended after it would be unreachable for readers.
  ZARN_ASSIGN_OR_RETURN(uint64_t size, file_size(fd_, path_));
  if (size != whole_end_) {
    ZARN_ASSIGN_OR_RETURN(size, settle_tail_locked(size));
  }
  Status st = write_all(fd_, bytes, path_);
  if (!st.ok()) {
    (void)zarn::fs::ftruncate(fd_, static_cast<off_t>(size));
    whole_end_ = size;
    return st;
  }
  whole_end_ = size + bytes.size();
  return st;
}

Result<uint64_t> TableWal::settle_tail_locked(uint64_t size) {
  // Usually only other processes' appends lie past the end known whole:
  // their frames are read alone. Should they not walk whole (or the log was
  // emptied since), the whole log decides where its last whole record ends.
  if (whole_end_ >= kWalHeaderSize && whole_end_ < size) {
    WalContents tail{std::string(size - whole_end_, '\0'), 0, version_};
    ssize_t n = ::pread(fd_, tail.bytes.data(), tail.bytes.size(), static_cast<off_t>(whole_end_));
    if (n == static_cast<ssize_t>(tail.bytes.size()) && !scan_wal_frames(tail).stop) return size;
  }
  std::string bytes(size, '\0');
  ZARN_ASSIGN_OR_RETURN(const size_t got,
                        pread_full(fd_, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), 0));
  bytes.resize(got);
  const bool has_header = got >= kWalHeaderSize && std::memcmp(bytes.data(), kWalMagic, sizeof kWalMagic) == 0;
  if (!has_header && got <= kWalHeaderSize) {
    // A log whose creation a crash cut short (or one opened before its
    // creator wrote the header) holds no record: started here, under the
    // lock.
    if (zarn::fs::ftruncate(fd_, 0) != 0) return os_error("truncate " + path_, errno);
    ZARN_TRY(forget_replayed_length(path_));
    ZARN_TRY(write_all(fd_, header_bytes(base_row_id_), path_));
    return kWalHeaderSize;
  }
  if (!has_header) return invalid_data("Invalid WAL magic");
  const uint32_t version = header_version(bytes);
  WalContents contents{std::move(bytes), kWalHeaderSize, version};
  const WalFrames walked = scan_wal_frames(contents);
  if (walked.end == got) return walked.end;
  if (zarn::fs::ftruncate(fd_, static_cast<off_t>(walked.end)) != 0) return os_error("truncate " + path_, errno);
  // A replayed-length marker taken over the torn bytes could match the log
  // once records grow it back to that length.
  ZARN_TRY(forget_replayed_length(path_));
  return walked.end;
}

Status TableWal::encode_change_record(const WalRecord& record) {
  std::string bytes;
  ZARN_TRY(encode_wal_record(record, now_seconds(), version_ >= 2, bytes));
  std::lock_guard<std::mutex> g(mu_);
  if (bytes.size() < kWalBufferSize - buffer_.size()) {
    buffer_ += bytes;
  } else {
    std::string pending = std::move(buffer_);
    buffer_.clear();
    buffer_.reserve(kWalBufferSize);
    pending += bytes;
    ZARN_TRY(write_out_locked(pending));
  }
  ++record_count_;
  return ok_status();
}

Status TableWal::flush() {
  std::lock_guard<std::mutex> g(mu_);
  if (buffer_.empty()) return ok_status();
  Status st = write_out_locked(buffer_);
  buffer_.clear();  // after a failure the unit fails as a whole
  return st;
}

Result<uint64_t> TableWal::end() {
  ZARN_TRY(flush());
  std::lock_guard<std::mutex> g(mu_);
  ZARN_ASSIGN_OR_RETURN(uint64_t size, file_size(fd_, path_));
  // The end records written next start from: past a torn tail, which the
  // next write-out cuts, a take-back to it would leave part of them.
  if (size != whole_end_) {
    ZARN_ASSIGN_OR_RETURN(size, settle_tail_locked(size));
    whole_end_ = size;
  }
  return size;
}

Status TableWal::truncate_to(uint64_t end) {
  std::lock_guard<std::mutex> g(mu_);
  buffer_.clear();
  ZARN_ASSIGN_OR_RETURN(uint64_t size, file_size(fd_, path_));
  if (size <= end) return ok_status();
  if (zarn::fs::ftruncate(fd_, static_cast<off_t>(end)) != 0) return os_error("truncate " + path_, errno);
  whole_end_ = end;
  return fs::sync_fd(fd_, path_);
}

Status TableWal::take_back(uint64_t from, uint64_t end) {
  std::lock_guard<std::mutex> g(mu_);
  ZARN_ASSIGN_OR_RETURN(uint64_t size, file_size(fd_, path_));
  if (size != end || !buffer_.empty()) return other_error("other records follow them in {}", path_);
  if (zarn::fs::ftruncate(fd_, static_cast<off_t>(from)) != 0) return os_error("truncate " + path_, errno);
  whole_end_ = from;
  return fs::sync_fd(fd_, path_);
}

Status TableWal::sync() {
  ZARN_TRY(flush());
  std::lock_guard<std::mutex> g(mu_);
  return fs::sync_fd(fd_, path_);
}
std::string wal_marker_path(const std::string& log_path) { return log_path + ".meta"; }

std::string wal_path(const std::string& table_path) {
  std::filesystem::path p(table_path);
  if (!p.has_extension()) return p.replace_extension("wal").string();
  return table_path + ".wal";
}

Result<std::shared_ptr<TableWal>> create_wal_file(const std::string& path, uint64_t base_row_id) {
  WalOpener opener(path);
  if (auto w = opener.live()) return w;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    ZARN_ASSIGN_OR_RETURN(auto created, opener.create_new(path, base_row_id));
    if (created) return std::move(*created);
    if (::stat(path.c_str(), &sb) != 0) return os_error("stat " + path, errno);
  }
  // A log emptied down to its header is appended to as it is: started
  // anew, its truncation could land after another process's append.
  if (static_cast<uint64_t>(sb.st_size) > kWalHeaderSize) return opener.open_existing(path);
  if (static_cast<uint64_t>(sb.st_size) == kWalHeaderSize) {
    auto existing = opener.open_existing(path);
    if (existing.ok()) return existing;
  }
  return opener.open_short(path, base_row_id);
}

Result<std::shared_ptr<TableWal>> recreate_wal_file(const std::string& path, uint64_t base_row_id) {
  WalOpener opener(path);
  if (auto w = opener.live()) return w;
  return opener.create_fresh(path, base_row_id);
}

Result<std::shared_ptr<TableWal>> open_wal_for_append(const std::string& path) {
  WalOpener opener(path);
  if (auto w = opener.live()) return w;
  return opener.open_existing(path);
}

Result<WalContents> read_wal_header(const std::string& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) return WalContents{};
  WalContents contents;
  ZARN_ASSIGN_OR_RETURN(contents.bytes, fs::read_file(path));
  const std::string& bytes = contents.bytes;
  if (bytes.empty()) return contents;
  if (bytes.size() < kWalHeaderSize || std::memcmp(bytes.data(), kWalMagic, sizeof kWalMagic) != 0) {
    return invalid_data("Invalid WAL header");
  }
  contents.version = header_version(bytes);
  return contents;
}

WalFrames scan_wal_frames(const WalContents& contents) {
  WalFrames out;
  std::string_view bytes = contents.bytes;
  size_t pos = std::min(contents.pos, bytes.size());
  out.end = pos;
  while (pos < bytes.size()) {
    auto frame = wal_frame_at(bytes, pos, contents.version);
    if (!frame.ok()) {
      out.stop = std::move(frame).error();
      break;
    }
    out.frames.emplace_back(pos, *frame);
    pos = frame->next;
    out.end = pos;
  }
  return out;
}

WalDecoded decode_wal_contents(const WalContents& contents) {
  WalFrames walked = scan_wal_frames(contents);
  WalDecoded out;
  out.end = walked.end;
  out.stop = std::move(walked.stop);
  for (const auto& [offset, frame] : walked.frames) {
    Result<WalRecord> record = decode_wal_frame(frame);
    if (!record.ok()) {
      out.stop = std::move(record).error();
      out.end = offset;
      break;
    }
    out.records.emplace_back(offset, std::move(record).value());
  }
  return out;
}

std::vector<std::pair<uint64_t, WalRecord>> decode_wal_record(const WalContents& contents) {
  return decode_wal_contents(contents).records;
}

std::vector<WalRecord> read_wal_records(const WalContents& contents) {
  std::vector<WalRecord> out;
  for (auto& [offset, record] : decode_wal_contents(contents).records) out.push_back(std::move(record));
  return out;
}

}  // namespace zarn::storage

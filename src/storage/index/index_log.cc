/*
 * Keeps the small change log beside an index file: builds and checks its header, replays its
 * records and appends new ones. read_index_log compares the header with one computed from the
 * index file's bytes, then walks the records and reports the offset where the last usable one
 * ends. That offset is what IndexLogFile::open expects, while IndexLogFile::start replaces the log
 * and opens it just past a fresh header. From then on end_ alone decides where append writes, and
 * durability takes a separate call to sync.
 */
#include "storage/index/index_log.h"
#include "common/zero_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files/fs.h"
#include "common/files/fs_faults.h"
#include "data/value_record.h"
#include "storage/file/format/header.h"

namespace zarn::storage {

namespace {

constexpr char kMagic[8] = {'Z', 'A', 'R', 'N', 'I', 'X', 'L', '1'};
// magic, base length (u64), base CRC-32 (u32)
constexpr size_t kLogHeaderSize = sizeof(kMagic) + sizeof(uint64_t) + sizeof(uint32_t);
// payload length, its complement (a damaged length is told from a record
// cut short), payload CRC-32
constexpr size_t kLogFrameSize = 3 * sizeof(uint32_t);

// Both start and read_index_log build the header here, so the check is a plain byte comparison.
// The fields must keep adding up to kLogHeaderSize, 8 + 8 + 4 = 20 bytes.
std::vector<uint8_t> header_for(std::span<const uint8_t> base) {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof(kMagic));
  data::record_put<uint64_t>(out, base.size());
  data::record_put<uint32_t>(out, crc32_of(base));
  return out;
}

// Copies the bytes because payloads have any length, so a later frame may start at an unaligned
// address.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The payload carries no count: changes are read until the cursor is empty, so leftover bytes fail
// as an incomplete change. The field order must match append.
Result<std::vector<IndexChange>> decode_changes(data::RecordCursor in) {
  std::vector<IndexChange> out;
  while (!in.empty()) {
    IndexChange change;
    ZARN_ASSIGN_OR_RETURN(change.add, data::record_read_bool(in));
    ZARN_ASSIGN_OR_RETURN(change.key, IndexKey::decode_record(in));
    ZARN_ASSIGN_OR_RETURN(change.row_id, data::record_read<uint64_t>(in));
    out.push_back(std::move(change));
  }
  return out;
}

// Continues after a short write from the first byte not yet written. On an error, part of the
// bytes may already be in the file.
Status pwrite_all(int fd, std::span<const uint8_t> bytes, uint64_t at, const std::filesystem::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = fs::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + path.native(), errno);
    }
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

}  // namespace

std::filesystem::path index_log_path(const std::filesystem::path& index_file) {
  // Operator += extends the file name itself, where /= would add a path component.
  std::filesystem::path log = index_file;
  log += ".log";
  return log;
}

Result<IndexLogReplay> read_index_log(const std::filesystem::path& index_file, std::span<const uint8_t> base) {
  IndexLogReplay replay;
  const std::filesystem::path path = index_log_path(index_file);
  if (!fs::exists(path.native())) return replay;
  ZARN_ASSIGN_OR_RETURN(std::string text, fs::read_file(path.native()));
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const std::vector<uint8_t> header = header_for(base);
  // A log cut short in its header, or naming another file, was left by a
  // whole write that went before it: the index file holds all it knew.
  if (bytes.size() < kLogHeaderSize || !std::equal(header.begin(), header.end(), bytes.begin())) return replay;
  replay.extends = true;
  size_t at = kLogHeaderSize;
  while (at < bytes.size()) {
    std::span<const uint8_t> rest = bytes.subspan(at);
    // Zeros must be caught before the complement check: a length of 0 needs the complement
    // 0xFFFFFFFF, so a zero tail would be reported as damage.
    if (rest.size() < kLogFrameSize || all_zero_bytes(rest)) break;  // a stopped append
    const uint32_t size = load_u32(rest.data());
    const uint32_t crc = load_u32(rest.data() + 2 * sizeof(uint32_t));
    if (load_u32(rest.data() + sizeof(uint32_t)) != ~size)
      return invalid_data("index log {} is damaged at byte {}", path.string(), at);
    // The length has passed its complement check, so running past the end means missing bytes.
    // With 40 bytes left, 28 follow the frame, and a length of 30 stops the replay.
    if (rest.size() - kLogFrameSize < size) break;  // cut short at the end
    std::span<const uint8_t> payload = rest.subspan(kLogFrameSize, size);
    const bool last = rest.size() == kLogFrameSize + size;
    if (crc32_of(payload) != crc) {
      if (last) break;  // the last append, torn
      return invalid_data("index log {} is damaged at byte {}", path.string(), at);
    }
    // The CRC already matched, so a decoding failure is an error even in the last record.
    auto changes = decode_changes(payload);
    if (!changes.ok()) {
      return invalid_data("index log {} holds an unreadable record at byte {}: {}", path.string(), at,
                          changes.error().message);
    }
    for (IndexChange& change : *changes) replay.changes.push_back(std::move(change));
    at += kLogFrameSize + size;
  }
  // After an early break this is the start of the dropped tail. A header and one 30-byte payload
  // give 20 + 12 + 30 = 62.
  replay.end = at;
  return replay;
}

// Looks at the size only, so a torn record or a log naming another file counts too.
bool index_log_holds_changes(const std::filesystem::path& index_file) {
  struct stat st {};
  return ::stat(index_log_path(index_file).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kLogHeaderSize;
}

IndexLogFile::~IndexLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<IndexLogFile>> IndexLogFile::open(const std::filesystem::path& index_file, uint64_t end) {
  const std::filesystem::path path = index_log_path(index_file);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return os_error("open " + path.native(), errno);
  // Takes ownership of the descriptor before the checks below, so their error returns close it.
  std::shared_ptr<IndexLogFile> log(new IndexLogFile(fd, end, path));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("stat " + path.native(), errno);
  // Without the cut, a shorter record written over the old tail would leave stale bytes behind it,
  // which a replay would try to read as a record.
  if (static_cast<uint64_t>(st.st_size) > end && fs::ftruncate(fd, static_cast<off_t>(end)) != 0)
    return os_error("truncate " + path.native(), errno);
  return log;
}

Result<std::shared_ptr<IndexLogFile>> IndexLogFile::start(const std::filesystem::path& index_file,
                                                          std::span<const uint8_t> base) {
  const std::vector<uint8_t> header = header_for(base);
  const std::filesystem::path path = index_log_path(index_file);
  // Synced as the index file is, so that the appends of a durable write
  // never land in a log that a power cut replaces by the one before.
  ZARN_TRY(fs::write_file_atomic(path.native(),
                                 std::string_view(reinterpret_cast<const char*>(header.data()), header.size())));
  return open(index_file, header.size());
}

Status IndexLogFile::sync() { return fs::sync_fd(fd_, path_.native()); }

Status IndexLogFile::append(std::span<const IndexChange> changes) {
  // Reserves the frame's 12 bytes up front; they are filled in once the payload's length and CRC
  // are known.
  std::vector<uint8_t> record(kLogFrameSize);
  for (const IndexChange& change : changes) {
    data::record_put_bool(record, change.add);
    change.key.encode_record(record);
    data::record_put<uint64_t>(record, change.row_id);
  }
  const uint32_t size = static_cast<uint32_t>(record.size() - kLogFrameSize);
  const uint32_t crc = crc32_of(std::span<const uint8_t>(record).subspan(kLogFrameSize));
  const uint32_t check = ~size;
  std::memcpy(record.data(), &size, sizeof size);
  std::memcpy(record.data() + sizeof size, &check, sizeof check);
  std::memcpy(record.data() + 2 * sizeof size, &crc, sizeof crc);
  ZARN_TRY(pwrite_all(fd_, record, end_, path_));
  end_ += record.size();
  return ok_status();
}

}  // namespace zarn::storage

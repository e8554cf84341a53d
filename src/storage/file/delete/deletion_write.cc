#include "storage/file/delete/deletion_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/files/fs.h"
#include "storage/file/io/open_file.h"
#include "storage/file/io/file_access.h"
#include "storage/file/format/row_group.h"
#include "common/files/fs_faults.h"
#include "storage/durability/change_counter.h"

namespace zarn::storage {

namespace {

// End of the last row-group block: the footer may start anywhere after it.
uint64_t data_end(const FileFooter& footer) {
  uint64_t end = kHeaderSize;
  for (const RowGroupMeta& g : footer.row_groups) end = std::max(end, g.offset + g.size);
  return end;
}

// The record file keeps its length between deletes: a record is written
// over the one before and retired by its magic, so that syncing it is an
// overwrite (fdatasync, no change of length to journal) for every delete
// after the first that fits.
//
// Record: "ZRN2"; u64 length P of the payload; P payload bytes; u32 CRC-32
// of everything before it; then any bytes (a longer earlier record, zeros).
// Payload: the 256 header bytes before the write and after it; u64 file
// length after it; u64 n; n x (u64 file offset, u64 length L, L bytes).
// "ZRN0" in place of the magic marks a retired record. Files written before
// this layout hold "ZRNR", the payload and the CRC, and end there.
constexpr std::array<uint8_t, 4> kRedoMagic = {'Z', 'R', 'N', '2'};
constexpr std::array<uint8_t, 4> kOldRedoMagic = {'Z', 'R', 'N', 'R'};
constexpr std::array<uint8_t, 4> kRetiredMagic = {'Z', 'R', 'N', '0'};
// Growth of the record file, so that most records fit the length it has.
constexpr size_t kRedoBlock = 4096;

struct RedoRecord {
  std::array<uint8_t, kHeaderSize> before{};
  std::array<uint8_t, kHeaderSize> after{};
  uint64_t file_length = 0;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
};

template <class T>
void put_le(std::string& out, T v) {
  uint8_t bytes[sizeof(T)];
  store_le(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

std::string encode_redo(const RedoRecord& r) {
  std::string payload(r.before.begin(), r.before.end());
  payload.append(r.after.begin(), r.after.end());
  put_le(payload, r.file_length);
  put_le(payload, uint64_t(r.writes.size()));
  for (const auto& [offset, bytes] : r.writes) {
    put_le(payload, offset);
    put_le(payload, uint64_t(bytes.size()));
    payload.append(bytes.begin(), bytes.end());
  }
  std::string out(kRedoMagic.begin(), kRedoMagic.end());
  put_le(out, uint64_t(payload.size()));
  out += payload;
  put_le(out, crc32_of(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())));
  return out;
}

// None for a payload that is no whole record.
std::optional<RedoRecord> decode_payload(std::span<const uint8_t> in) {
  if (in.size() < 2 * kHeaderSize + 16) return std::nullopt;
  RedoRecord r;
  std::copy_n(in.begin(), kHeaderSize, r.before.begin());
  std::copy_n(in.begin() + kHeaderSize, kHeaderSize, r.after.begin());
  size_t at = 2 * kHeaderSize;
  const size_t body = in.size();
  auto get = [&](uint64_t& v) {
    if (body - at < 8) return false;
    v = load_le<uint64_t>(in.data() + at);
    at += 8;
    return true;
  };
  uint64_t n = 0;
  if (!get(r.file_length) || !get(n)) return std::nullopt;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t offset = 0, length = 0;
    if (!get(offset) || !get(length) || body - at < length || offset > r.file_length ||
        length > r.file_length - offset)
      return std::nullopt;
    r.writes.emplace_back(offset, std::vector<uint8_t>(in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(at + length)));
    at += length;
  }
  if (at != body) return std::nullopt;
  return r;
}

// None for bytes that are no whole record (cut short, or failing the CRC).
std::optional<RedoRecord> decode_redo(std::string_view text) {
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (in.size() < 4) return std::nullopt;
  if (std::equal(kOldRedoMagic.begin(), kOldRedoMagic.end(), in.begin())) {
    if (in.size() < 8) return std::nullopt;
    const size_t body = in.size() - 4;
    if (load_le<uint32_t>(in.data() + body) != crc32_of(in.first(body))) return std::nullopt;
    return decode_payload(in.subspan(4, body - 4));
  }
  if (in.size() < 12) return std::nullopt;
  const uint64_t length = load_le<uint64_t>(in.data() + 4);
  if (length > in.size() - 12 || in.size() - 12 - length < 4) return std::nullopt;
  const size_t body = 12 + size_t(length);
  if (load_le<uint32_t>(in.data() + body) != crc32_of(in.first(body))) return std::nullopt;
  return decode_payload(in.subspan(12, size_t(length)));
}

// Writes what the record holds: the bytes, the header, the file's length.
Status apply_redo(int fd, const std::string& path, const RedoRecord& r) {
  for (const auto& [offset, bytes] : r.writes) ZARN_TRY(write_all_at(fd, bytes, offset, path));
  ZARN_TRY(write_all_at(fd, r.after, 0, path));
  if (zarn::fs::ftruncate(fd, static_cast<off_t>(r.file_length)) != 0) return os_error("set length " + path, errno);
  return ok_status();
}

// A record that fits the file is written over the retired one and synced
// as an overwrite. One that does not is written with zeros up to the next
// block (so that later ones fit, their blocks already allocated) and synced
// whole, with the directory when the file is new. Bytes of an older record
// left behind it are past its length and CRC.
Status write_redo_record(const std::string& table_path, const RedoRecord& r, bool sync) {
  const std::string redo = deletion_redo_path(table_path);
  const bool existed = fs::exists(redo);
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(redo, O_RDWR | O_CREAT));
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return os_error("fstat " + redo, errno);
  std::string text = encode_redo(r);
  const bool fits = static_cast<uint64_t>(st.st_size) >= text.size();
  if (!fits) text.resize((text.size() + kRedoBlock - 1) / kRedoBlock * kRedoBlock, '\0');
  ZARN_TRY(write_all_at(file.fd(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0, redo));
  if (sync) {
    if (fits) {
      ZARN_TRY(fs::datasync_fd(file.fd(), redo));
    } else {
      ZARN_TRY(fs::sync_fd(file.fd(), redo));
      if (!existed) ZARN_TRY(fs::sync_parent_dir(redo));
    }
  }
  return ok_status();
}

// Retires the record once the table file holds the deletion. Left live by
// a crash, it is harmless: it applies only to a header it names, and then
// writes what the file already holds.
void retire_redo_record(const std::string& table_path) {
  const int fd = ::open(deletion_redo_path(table_path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)write_all_at(fd, kRetiredMagic, 0, deletion_redo_path(table_path));
  ::close(fd);
}

// Whether the bytes at the start of a record file say no record waits:
// retired, or zeros (a file grown by a write that never reached the disk).
bool holds_no_record(std::span<const uint8_t> head) {
  if (head.size() == kRetiredMagic.size() && std::equal(head.begin(), head.end(), kRetiredMagic.begin())) return true;
  return std::all_of(head.begin(), head.end(), [](uint8_t b) { return b == 0; });
}

Result<std::array<uint8_t, kHeaderSize>> stored_header_bytes(int fd) {
  std::array<uint8_t, kHeaderSize> stored{};
  ZARN_ASSIGN_OR_RETURN(size_t got, pread_full(fd, stored, 0));
  if (got != stored.size()) return invalid_data("Corrupt Zarn file: header truncated");
  return stored;
}

}  // namespace

std::string deletion_redo_path(const std::string& table_path) { return table_path + ".dvredo"; }

bool has_interrupted_deletion(const std::string& table_path) {
  const int fd = ::open(deletion_redo_path(table_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<uint8_t, 4> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  return got > 0 && !holds_no_record(std::span(head).first(size_t(got)));
}

Status finish_interrupted_deletion(const std::string& table_path) {
  const std::string redo = deletion_redo_path(table_path);
  if (!has_interrupted_deletion(table_path)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(std::string text, fs::read_file(redo));
  const size_t head = std::min<size_t>(text.size(), kRedoMagic.size());
  if (!std::equal(text.begin(), text.begin() + ptrdiff_t(head), kRedoMagic.begin()) &&
      !std::equal(text.begin(), text.begin() + ptrdiff_t(head), kOldRedoMagic.begin()))
    return invalid_data("Corrupt deletion redo record: {}", redo);
  // A record cut short or failing its CRC was never synced whole, so no
  // byte of the table file was written after it: nothing to do.
  if (const std::optional<RedoRecord> record = decode_redo(text)) {
    ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(table_path, O_RDWR));
    ZARN_ASSIGN_OR_RETURN(auto stored, stored_header_bytes(file.fd()));
    // Before the write, or part way through it (the header is its last
    // byte range but one): the whole deletion is written again. Any other
    // header belongs to a later change, which the record must not touch.
    if (stored == record->before || stored == record->after) {
      ZARN_TRY(apply_redo(file.fd(), table_path, *record));
      ZARN_TRY(fs::sync_fd(file.fd(), table_path));
      note_table_write(table_path);
    }
  }
  std::error_code ec;
  std::filesystem::remove(redo, ec);
  if (ec) return os_error("remove " + redo, ec.value());
  return ok_status();
}

Status write_all_at(int fd, std::span<const uint8_t> bytes, uint64_t offset, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = zarn::fs::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("write " + path, errno);
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return ok_status();
}

uint64_t footer_live_rows(const FileFooter& footer) {
  uint64_t live = 0;
  for (const RowGroupMeta& g : footer.row_groups) {
    if (g.row_count > g.deleted_count) live += g.row_count - g.deleted_count;
  }
  return live;
}

uint64_t deletion_vector_offset(const RowGroupMeta& group, bool implicit_ids) {
  return group.offset + kRowGroupHeaderSize + (implicit_ids ? 0 : 8 * uint64_t{group.row_count});
}

Result<FileHeader> read_stored_header(int fd) {
  std::array<uint8_t, kHeaderSize> stored{};
  ZARN_ASSIGN_OR_RETURN(size_t got, pread_full(fd, stored, 0));
  if (got != stored.size()) return invalid_data("Corrupt Zarn file: header truncated");
  return FileHeader::from_bytes(stored);
}

Result<FileHeader> write_deletion_state(int fd, const std::string& path, std::span<const DeletionVectorWrite> vectors,
                                      const FileFooter& footer, FileHeader header, bool sync) {
  // The offsets below come from the caller's view of the file; a file whose
  // header moved since is not written at all.
  ZARN_ASSIGN_OR_RETURN(auto before, stored_header_bytes(fd));
  ZARN_ASSIGN_OR_RETURN(FileHeader on_disk, FileHeader::from_bytes(before));
  if (on_disk.footer_offset != header.footer_offset) {
    return invalid_data("table file changed under an in-place delete: {}", path);
  }
  ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> encoded, footer.encode());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("fstat " + path, errno);
  const uint64_t file_length = static_cast<uint64_t>(st.st_size);

  const uint64_t current = header.footer_offset;
  const uint64_t data = data_end(footer);
  // Overwriting the footer in place would leave a window in which header and
  // footer disagree; the new one goes where the current header never reads.
  const bool into_gap = data + encoded.size() <= current;
  // Blocks written by the same record past the end of the file come
  // before the footer.
  const uint64_t target = into_gap ? data : std::max({file_length, current, data});
  FileHeader written = header;
  written.footer_offset = target;
  written.row_count = footer_live_rows(footer);

  if (!vectors.empty()) {
    // Vectors, footer and header go in one record first; the file is then
    // written with one sync. A crash anywhere after the record leaves the
    // whole deletion for the next open to write again.
    RedoRecord r;
    r.before = before;
    r.after = written.to_bytes();
    r.file_length = target + encoded.size();
    for (const DeletionVectorWrite& v : vectors) r.writes.emplace_back(v.offset, v.bytes);
    r.writes.emplace_back(target, encoded);
    ZARN_TRY(write_redo_record(path, r, sync));
    ZARN_TRY(apply_redo(fd, path, r));
    if (sync) ZARN_TRY(fs::sync_fd(fd, path));
    retire_redo_record(path);
    return written;
  }

  Status footer_written = write_all_at(fd, encoded, target, path);
  if (footer_written.ok() && sync) footer_written = fs::sync_fd(fd, path);
  if (!footer_written.ok()) {
    // Readers find the footer through the trailer at the end of the file: a
    // part of the new one left there would hide the one the header names.
    if (target >= file_length) (void)zarn::fs::ftruncate(fd, static_cast<off_t>(file_length));
    return std::move(footer_written).error();
  }
  const auto head = written.to_bytes();
  ZARN_TRY(write_all_at(fd, head, 0, path));
  // The footer the header left is now unused; one moved to the front leaves
  // it at the end, where it is cut off (readers stop at the new footer).
  if (into_gap && zarn::fs::ftruncate(fd, static_cast<off_t>(target + encoded.size())) != 0) {
    return os_error("set length " + path, errno);
  }
  if (sync) ZARN_TRY(fs::sync_fd(fd, path));
  return written;
}

}  // namespace zarn::storage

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

namespace zarn::storage {

namespace {

// End of the last row-group block: the footer may start anywhere after it.
uint64_t data_end(const FileFooter& footer) {
  uint64_t end = kHeaderSize;
  for (const RowGroupMeta& g : footer.row_groups) end = std::max(end, g.offset + g.size);
  return end;
}

constexpr std::array<uint8_t, 4> kUndoMagic = {'Z', 'R', 'N', 'D'};

// Undo record: "ZRND"; u64 footer offset and u64 length of the file before
// the write; u64 n; n x (u64 file offset, u64 length L, L old bytes).
struct UndoRecord {
  uint64_t footer_offset = 0;
  uint64_t file_length = 0;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> old;
};

template <class T>
void put_le(std::string& out, T v) {
  uint8_t bytes[sizeof(T)];
  store_le(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

std::string encode_undo(const UndoRecord& r) {
  std::string out(kUndoMagic.begin(), kUndoMagic.end());
  put_le(out, r.footer_offset);
  put_le(out, r.file_length);
  put_le(out, uint64_t(r.old.size()));
  for (const auto& [offset, bytes] : r.old) {
    put_le(out, offset);
    put_le(out, uint64_t(bytes.size()));
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

std::optional<UndoRecord> decode_undo(std::string_view text) {
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (in.size() < 4 || !std::equal(kUndoMagic.begin(), kUndoMagic.end(), in.begin())) return std::nullopt;
  size_t at = 4;
  auto get = [&](uint64_t& v) {
    if (in.size() - at < 8) return false;
    v = load_le<uint64_t>(in.data() + at);
    at += 8;
    return true;
  };
  UndoRecord r;
  uint64_t n = 0;
  if (!get(r.footer_offset) || !get(r.file_length) || !get(n)) return std::nullopt;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t offset = 0, length = 0;
    if (!get(offset) || !get(length) || in.size() - at < length || offset > r.file_length ||
        length > r.file_length - offset)
      return std::nullopt;
    r.old.emplace_back(offset, std::vector<uint8_t>(in.begin() + ptrdiff_t(at), in.begin() + ptrdiff_t(at + length)));
    at += length;
  }
  if (at != in.size()) return std::nullopt;
  return r;
}

// Keeps the old bytes of the vectors about to be written.
Status write_undo_record(int fd, const std::string& path, std::span<const DeletionVectorWrite> vectors,
                         uint64_t footer_offset, uint64_t file_length, bool sync) {
  UndoRecord r{footer_offset, file_length, {}};
  for (const DeletionVectorWrite& v : vectors) {
    std::vector<uint8_t> old(v.bytes.size());
    ZARN_ASSIGN_OR_RETURN(size_t got, pread_full(fd, old, v.offset));
    if (got != old.size()) return invalid_data("Corrupt Zarn file: deletion vector beyond the end: {}", path);
    r.old.emplace_back(v.offset, std::move(old));
  }
  const std::string undo = deletion_undo_path(path);
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(undo, O_RDWR | O_CREAT | O_TRUNC));
  const std::string text = encode_undo(r);
  ZARN_TRY(write_all_at(file.fd(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0, undo));
  if (sync) {
    ZARN_TRY(fs::sync_fd(file.fd(), undo));
    ZARN_TRY(fs::sync_parent_dir(undo));
  }
  return ok_status();
}

}  // namespace

std::string deletion_undo_path(const std::string& table_path) { return table_path + ".undodv"; }

Status undo_interrupted_deletion(const std::string& table_path) {
  const std::string undo = deletion_undo_path(table_path);
  if (!fs::exists(undo)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(std::string text, fs::read_file(undo));
  const std::optional<UndoRecord> record = decode_undo(text);
  if (!record) {
    // Written whole before the first vector: a record cut short was never
    // acted on, and the header was not written either.
    if (text.size() < 4 || std::equal(kUndoMagic.begin(), kUndoMagic.end(), text.begin())) {
      std::error_code ec;
      std::filesystem::remove(undo, ec);
      return ok_status();
    }
    return invalid_data("Corrupt deletion undo record: {}", undo);
  }
  {
    ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open(table_path, O_RDWR));
    ZARN_ASSIGN_OR_RETURN(FileHeader header, read_stored_header(file.fd()));
    if (header.footer_offset == record->footer_offset) {
      for (const auto& [offset, bytes] : record->old) ZARN_TRY(write_all_at(file.fd(), bytes, offset, table_path));
      struct stat st {};
      if (::fstat(file.fd(), &st) != 0) return os_error("fstat " + table_path, errno);
      if (static_cast<uint64_t>(st.st_size) > record->file_length &&
          zarn::fs::ftruncate(file.fd(), static_cast<off_t>(record->file_length)) != 0)
        return os_error("set length " + table_path, errno);
      ZARN_TRY(fs::sync_fd(file.fd(), table_path));
    }
  }
  std::error_code ec;
  std::filesystem::remove(undo, ec);
  if (ec) return os_error("remove " + undo, ec.value());
  return fs::sync_parent_dir(undo);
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
  ZARN_ASSIGN_OR_RETURN(FileHeader on_disk, read_stored_header(fd));
  if (on_disk.footer_offset != header.footer_offset) {
    return invalid_data("table file changed under an in-place delete: {}", path);
  }
  ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> encoded, footer.encode());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("fstat " + path, errno);
  const uint64_t file_length = static_cast<uint64_t>(st.st_size);
  if (!vectors.empty()) ZARN_TRY(write_undo_record(fd, path, vectors, header.footer_offset, file_length, sync));
  for (const DeletionVectorWrite& v : vectors) ZARN_TRY(write_all_at(fd, v.bytes, v.offset, path));

  const uint64_t current = header.footer_offset;
  const uint64_t data = data_end(footer);
  // Overwriting the footer in place would leave a window in which header and
  // footer disagree; the new one goes where the current header never reads.
  const bool into_gap = data + encoded.size() <= current;
  const uint64_t target = into_gap ? data : std::max(file_length, current);
  Status footer_written = write_all_at(fd, encoded, target, path);
  if (footer_written.ok() && sync) footer_written = fs::sync_fd(fd, path);
  if (!footer_written.ok()) {
    // Readers find the footer through the trailer at the end of the file: a
    // part of the new one left there would hide the one the header names.
    if (target >= file_length) (void)zarn::fs::ftruncate(fd, static_cast<off_t>(file_length));
    return std::move(footer_written).error();
  }

  header.footer_offset = target;
  header.row_count = footer_live_rows(footer);
  const auto head = header.to_bytes();
  ZARN_TRY(write_all_at(fd, head, 0, path));
  // The footer the header left is now unused; one moved to the front leaves
  // it at the end, where it is cut off (readers stop at the new footer).
  if (into_gap && zarn::fs::ftruncate(fd, static_cast<off_t>(target + encoded.size())) != 0) {
    return os_error("set length " + path, errno);
  }
  if (sync) ZARN_TRY(fs::sync_fd(fd, path));
  if (!vectors.empty()) {
    // The header is written: the record must not undo a whole deletion.
    // Left behind by a failure here, the next replay sees the new header
    // and drops it unapplied, so its removal needs no sync.
    std::error_code ec;
    std::filesystem::remove(deletion_undo_path(path), ec);
  }
  return header;
}

}  // namespace zarn::storage

#include "storage/file/delete/deletion_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/files/fs.h"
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

}  // namespace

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
  for (const DeletionVectorWrite& v : vectors) ZARN_TRY(write_all_at(fd, v.bytes, v.offset, path));

  ZARN_ASSIGN_OR_RETURN(std::vector<uint8_t> encoded, footer.encode());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error("fstat " + path, errno);
  const uint64_t file_length = static_cast<uint64_t>(st.st_size);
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
  return header;
}

}  // namespace zarn::storage

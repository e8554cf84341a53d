// Writing deletion state into a table file in place: new deletion vectors of
// uncompressed row groups, the footer with their deleted counts and the
// header with the live row count. The writes are ordered so that a crash
// after any one of them leaves a file that opens.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"

namespace zarn::storage {

// New bytes of one row group's deletion vector at its file offset.
struct DeletionVectorWrite {
  uint32_t row_group = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

// Writes all of `bytes` at the file offset, retrying short writes.
Status write_all_at(int fd, std::span<const uint8_t> bytes, uint64_t offset, const std::string& path);

// The live rows a footer describes: the sum of row count minus deleted count
// over its row groups, a negative term counting 0.
uint64_t footer_live_rows(const FileFooter& footer);

// File offset of a row group's deletion vector: after the 32-byte block
// header, and after the id section when the group stores its ids.
uint64_t deletion_vector_offset(const RowGroupMeta& group, bool implicit_ids);

// The header stored at the start of the file behind `fd`: invalid data
// "Corrupt Zarn file: header truncated" when the file is shorter.
Result<FileHeader> read_stored_header(int fd);

// Writes the vectors, then the footer into space that the current header
// does not point at (the gap left by an earlier move, or the end of the
// file), then the header pointing at it with the footer's live row count,
// and finally cuts a footer left behind at the end. Until the header is
// written the file describes the old footer; the header is one 256-byte
// write. Before the first vector is written, the vectors' old bytes, the
// file length and the footer offset are kept in "<table file>.undodv"
// (removed once the header is written): a process that dies between the
// vectors and the header leaves vectors the old footer does not count, and
// `undo_interrupted_deletion` puts them back. With `sync`, the record
// reaches stable storage before the vectors, the footer before the header,
// and the header before the call answers. `header` carries the fields to
// keep; its footer offset must be the file's current one (otherwise nothing
// is written and the answer is invalid data). Answers the header as written.
Result<FileHeader> write_deletion_state(int fd, const std::string& path, std::span<const DeletionVectorWrite> vectors,
                                      const FileFooter& footer, FileHeader header, bool sync);

// "<table file>.undodv".
std::string deletion_undo_path(const std::string& table_path);

// Puts back the old vectors a deletion write left without its header, and
// cuts what it wrote past the file's old end: only while the stored header
// still names the footer the record was made under (after the header the
// deletion is whole). Then removes the record. A record that does not
// decode is invalid data naming it, and stays. No record, nothing to do.
// The caller holds the table's exclusive lock.
Status undo_interrupted_deletion(const std::string& table_path);

}  // namespace zarn::storage

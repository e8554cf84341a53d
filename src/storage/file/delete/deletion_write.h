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

// Writes the footer into space that the current header does not point at
// (the gap left by an earlier move, or the end of the file), then the
// header pointing at it with the footer's live row count, and cuts a footer
// left behind at the end. With no vectors: until the header is written the
// file describes the old footer (the header is one 256-byte write), and
// with `sync` the footer reaches stable storage before the header. With
// vectors: the vectors, footer, header and new length are first kept whole
// in "<table file>.dvredo" (synced with `sync`: an fdatasync of an
// overwrite while the record fits the file's length), then written with one
// sync and the record retired; a process that dies in between leaves the record
// for `finish_interrupted_deletion`, so the vectors never disagree with the
// counts of the footer the header names. `header` carries the fields to
// keep; its footer offset must be the file's current one (otherwise nothing
// is written and the answer is invalid data). Answers the header as written.
Result<FileHeader> write_deletion_state(int fd, const std::string& path, std::span<const DeletionVectorWrite> vectors,
                                      const FileFooter& footer, FileHeader header, bool sync);

// "<table file>.dvredo".
std::string deletion_redo_path(const std::string& table_path);

// Whether a record waits (the file exists and starts with neither the
// retired mark nor zeros).
bool has_interrupted_deletion(const std::string& table_path);

// Writes again a deletion that a record holds whole, while the stored header
// is the one before it or after it (a later change's header leaves the file
// alone), then removes the record. Records of the earlier layout (written
// from the start of an emptied file) are read too. A record cut short or failing its CRC
// was never acted on and is removed; one that is not a record at all is
// invalid data naming it, and stays. The caller holds the table's exclusive
// lock.
Status finish_interrupted_deletion(const std::string& table_path);

}  // namespace zarn::storage

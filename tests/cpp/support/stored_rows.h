// Reads every row of a table file back through the row-group decoder, so that
// writer tests compare what a reader gets with what was written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/file/io/file_access.h"
#include "storage/file/format/header.h"
#include "storage/file/io/open_file.h"
#include "storage/file/format/row_group.h"

namespace zarn::testing {

// Index r means the same row in `ids`, `deleted` and each `nulls[j]`, counted across the groups in
// footer order. `group_headers` counts groups instead, empty ones included.
struct StoredRows {
  storage::FileLayout layout;
  std::vector<uint64_t> ids;                     // every row, deleted ones included
  std::vector<storage::ColumnData> columns;      // one per schema column
  std::vector<std::vector<bool>> nulls;          // per column, per row
  std::vector<bool> deleted;
  std::vector<storage::RowGroupHeader> group_headers;

  bool is_null(size_t column, size_t row) const { return nulls[column][row]; }
};

// Bits count from the low end of each byte, so i = 10 reads bit 2 of byte 1. A position past the
// end reads as clear, so a short bitmap marks nothing there.
inline bool bit_of(const std::vector<uint8_t>& bits, uint64_t i) {
  return i / 8 < bits.size() && ((bits[i / 8] >> (i % 8)) & 1);
}

inline Result<StoredRows> read_stored_rows(const std::string& path) {
  using namespace storage;
  ZARN_ASSIGN_OR_RETURN(OpenFile file, OpenFile::open_read_only(path));
  MmapSlot slot;
  StoredRows out;
  ZARN_ASSIGN_OR_RETURN(out.layout, read_file_layout(slot, file.fd()));
  ZARN_ASSIGN_OR_RETURN(std::span<const uint8_t> bytes, mapped_bytes(slot, file.fd()));
  const auto& schema = out.layout.footer.schema.columns;
  // Sized up front, so a file without rows still has one `nulls` entry per column, while `columns`
  // stays empty until a group with rows arrives.
  out.nulls.resize(schema.size());
  for (const RowGroupMeta& g : out.layout.footer.row_groups) {
    const auto block = bytes.subspan(g.offset, g.size);
    ZARN_ASSIGN_OR_RETURN(RowGroupHeader h, RowGroupHeader::from_bytes(block));
    out.group_headers.push_back(h);
    ZARN_ASSIGN_OR_RETURN(DecodedRowGroup d, decode_row_group_block(block, g.first_id, g.row_count, schema));
    // An empty group has already had its header recorded and its block decoded, so errors in it
    // still surface.
    if (g.row_count == 0) continue;
    out.ids.insert(out.ids.end(), d.ids.begin(), d.ids.end());
    for (uint64_t r = 0; r < g.row_count; ++r) out.deleted.push_back(bit_of(d.deleted, r));
    for (size_t j = 0; j < schema.size(); ++j) {
      if (out.columns.size() <= j) {
        out.columns.push_back(std::move(d.columns[j]));
      } else {
        out.columns[j].append(d.columns[j]);
      }
      for (uint64_t r = 0; r < g.row_count; ++r) out.nulls[j].push_back(bit_of(d.null_bitmaps[j], r));
    }
  }
  // `bytes` and each `block` view the mapping held by `slot`, so this must come after the last
  // decode.
  invalidate_mmap(slot);
  return out;
}

}  // namespace zarn::testing

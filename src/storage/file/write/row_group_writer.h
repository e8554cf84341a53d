// Writing rows into a table file as row groups: a whole new file from the
// rows held in memory, or new groups appended behind the existing ones.
//
// Appends never overwrite a byte that the current header reaches: the new
// groups, footer and trailer go past the end of the file, are synced (unless
// durability is "fast"), and only then does the header move to the new
// footer. A crash or a failed write at any instant leaves a file that opens
// with either the old rows or the new ones. Whole-file writes go to a
// temporary file that replaces the table file by one rename. Either way the
// table object keeps its open file until the new file is in place, so after
// a failure the old file still reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/format/block_codec.h"
#include "storage/file/format/header.h"
#include "storage/file/format/row_group.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

class OnDemandStorage;

// The rows of one write: row i is row first_row + i of every column, null
// bitmap (bit set = NULL) and of the deletion bitmap (bit set = deleted; an
// empty or short bitmap leaves rows live). Columns are in schema order; a
// schema column past the end of `columns` gets no section and reads as NULL.
struct RowsToWrite {
  std::span<const uint64_t> ids;
  std::span<const ColumnData> columns;
  std::span<const std::vector<uint8_t>> null_bitmaps;
  std::span<const uint8_t> deleted;
  uint64_t first_row = 0;
};

// How the groups of one write are encoded, and the directory they build.
struct GroupWriter {
  uint8_t codec = block_codec::kNone;
  bool implicit_ids_allowed = false;  // temporary tables: consecutive ids are not stored
  // Whole-file writes: the first group decides per string column whether the
  // dictionary form pays and records code 14 (or 12 for a plain column that
  // was 14). Appends follow `codes` as they stand.
  bool choose_dictionary = false;
  bool zone_maps = false;
  // A group whose uncompressed body would exceed this is split into halves
  // until every body fits, so that readers can decompress every block.
  uint64_t max_body_bytes = kMaxBlockBodyBytes;
  std::vector<StorageTypeCode> codes;  // the footer schema's code per column

  std::vector<RowGroupMeta> row_groups;
  std::vector<std::vector<uint32_t>> chunk_index;
  std::vector<std::vector<ZoneMapEntry>> zone_map_lists;
  bool first_group = true;
};

// Writes every row of `rows` in groups of at most `group_rows` rows at the
// sink's position and records each group. Errors of the sink and the encoder
// are returned; a single row too large for a block is invalid input. Float32
// vectors of uncompressed groups go to the sink borrowed (write_borrowed):
// the rows' columns stay unchanged until the sink's bytes are written.
Status write_row_groups(GroupWriter& w, const RowsToWrite& rows, uint64_t group_rows,
                        BlockSink& sink);

// The header of a group of no rows with the schema's column count.
std::array<uint8_t, kRowGroupHeaderSize> empty_row_group_header(uint32_t column_count);

// The row-group size of a whole-file write: 65536, or by the estimated row
// width once there are at least 65536 rows (narrow rows, larger groups).
uint32_t choose_row_group_size(const TableSchema& schema, std::span<const ColumnData> columns,
                               uint64_t rows);

// "<stem>.zarn.<process id>.<counter>.tmp" next to the table file; the
// counter is process-wide.
std::string unique_temp_path(const std::string& table_path);

// True when the path has a directory component ".zarn_tmp" (temporary tables).
bool is_temporary_table_path(const std::string& table_path);

// The table file behind a write buffer; positions are file offsets. Bytes
// reach the file when the buffer fills and on flush().
class FileSink final : public BlockSink {
 public:
  FileSink(int fd, uint64_t start, size_t buffer_bytes);
  uint64_t position() const override { return flushed_ + buffer_.size(); }
  Status write(std::span<const uint8_t> bytes) override;
  Status flush();

 private:
  int fd_;
  uint64_t flushed_;
  size_t capacity_;
  std::vector<uint8_t> buffer_;
};

// Bytes that an append will place at the end of the table file, from `start`.
// Borrowed bytes are referred to, not copied: their owner keeps them until
// the buffer is written (commit_appended_footer).
class AppendBuffer final : public BlockSink {
 public:
  // Bytes held, or borrowed when `held` is empty.
  struct Chunk {
    std::vector<uint8_t> held;
    std::span<const uint8_t> borrowed;
    std::span<const uint8_t> bytes() const { return held.empty() ? borrowed : std::span<const uint8_t>(held); }
  };
  explicit AppendBuffer(uint64_t start) : start_(start) {}
  uint64_t start() const { return start_; }
  uint64_t position() const override { return start_ + size_; }
  Status write(std::span<const uint8_t> bytes) override;
  Status write_owned(std::vector<uint8_t> bytes) override;
  Status write_borrowed(std::span<const uint8_t> bytes) override;
  // The bytes in order, as the chunks they were written in; `size()` in all.
  const std::vector<Chunk>& chunks() const { return chunks_; }
  uint64_t size() const { return size_; }

 private:
  uint64_t start_;
  uint64_t size_ = 0;
  std::vector<Chunk> chunks_;
};

// Header and footer of the object's open file, read and checked as at open.
// Not connected "File not open" without an open file.
Result<FileLayout> read_open_layout(OnDemandStorage& t);

// The header and footer the object keeps, with the file's length, when the
// open file still starts with that header and the footer agrees with it:
// every change writes a new footer and moves the header to it, so the kept
// footer is then the file's. Otherwise they are read and checked from the
// file as read_open_layout does.
Result<FileLayout> current_layout(OnDemandStorage& t);

// The live rows of the open file, as current_layout finds them, without
// copying the footer.
Result<uint64_t> stored_live_rows(OnDemandStorage& t);

// Ends an append-only change of the table file: adds the footer and a second
// trailer to the appended bytes and writes them past the old end of the file,
// the final trailer first, so that the file ends in a valid trailer at every
// instant (readers check it there); on a failure the file is cut back to its
// old length. Syncs unless durability is "fast", then writes `header` (set
// here to point at the new footer, with the footer's row, group and column
// counts) at offset 0 and syncs again. Then the object takes the new header
// and footer, drops its map and read caches and records the change.
Status commit_appended_footer(OnDemandStorage& t, AppendBuffer appended, FileFooter footer, FileHeader header);

// Writes the live in-memory rows, ordered by `_id`, as a whole new table
// file, writes the statistics side file and makes the object hold exactly the
// written rows (`fully_loaded`). The caller holds the table's write lock.
Status write_table_from_memory(OnDemandStorage& t);

// Rows of a whole table file: ascending ids, one column and NULL bitmap per
// schema column, each as long as the ids.
struct WholeTableRows {
  TableSchema schema;
  FileHeader header;
  std::vector<uint64_t> ids;
  std::vector<ColumnData> columns;
  std::vector<std::vector<uint8_t>> null_bitmaps;
};

// write_table_from_memory for rows the caller gives instead of the object's
// own, which the object holds afterwards in their place.
Status write_table_from_rows(OnDemandStorage& t, WholeTableRows rows);

// Appends `ids` (row i of the append is row first_row + i of `columns`,
// `null_bitmaps` and, when with_deletions, of the object's `deleted` bitmap)
// as new row groups and moves the header to the new footer. Removes the
// statistics side file first. The in-memory rows are left to the caller.
// Invalid data "write_row_group_to_disk requires V4 format file"; not
// connected "File not open".
Status write_row_group_to_disk(OnDemandStorage& t, std::span<const uint64_t> ids,
                               std::span<const ColumnData> columns,
                               std::span<const std::vector<uint8_t>> null_bitmaps,
                               bool with_deletions, uint64_t first_row);

}  // namespace zarn::storage

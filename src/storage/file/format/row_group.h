// Row-group blocks: a 32-byte header ("ZRNG") and a body holding the group's
// ids, its deletion vector and one section per column (null bitmap, then the
// column chunk), compressed as a whole by the block codec.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/format/block_codec.h"
#include "storage/file/format/header.h"
#include "storage/file/format/column_data.h"

namespace zarn::storage {

inline constexpr size_t kRowGroupHeaderSize = 32;
inline constexpr std::array<uint8_t, 4> kRowGroupMagic = {'Z', 'R', 'N', 'G'};

inline uint64_t bitmap_bytes(uint64_t rows) { return (rows + 7) / 8; }

struct RowGroupHeader {
  uint32_t row_count = 0;  // deleted rows included
  uint32_t column_count = 0;
  uint64_t min_id = 0;
  uint64_t max_id = 0;
  uint8_t codec = block_codec::kNone;
  uint8_t encoded = 1;       // 1: chunks begin with their encoding byte; 0: plain chunks
  uint8_t implicit_ids = 0;  // 1: no id section, row i has first_id + i

  std::array<uint8_t, kRowGroupHeaderSize> to_bytes() const;
  // Invalid data "RG header truncated" or "RG header magic mismatch".
  static Result<RowGroupHeader> from_bytes(std::span<const uint8_t> block);
};

// One group's rows as a writer hands them over: the ids in row order and, per
// output column, the column in the form to be written (plain or dictionary)
// with its null bitmap. Columns may hold more rows than the ids; bitmaps may
// be shorter (missing bits read as not null) or absent. The deletion vector
// likewise: bits past its end are live rows.
struct RowGroupRows {
  std::span<const uint64_t> ids;
  std::span<const ColumnData> columns;
  std::span<const std::vector<uint8_t>> null_bitmaps;
  std::span<const uint8_t> deleted = {};
  // When given, the columns instead of `columns`: a writer's own columns
  // written where they lie, without a copy.
  std::span<const ColumnData* const> column_refs = {};
  // When given, the row of each column the group's first row is (absent:
  // row 0); float32 vector columns are then written from there in place.
  std::span<const uint64_t> column_starts = {};

  size_t column_count() const { return column_refs.empty() ? columns.size() : column_refs.size(); }
  const ColumnData& column(size_t j) const { return column_refs.empty() ? columns[j] : *column_refs[j]; }
  uint64_t column_start(size_t j) const { return j < column_starts.size() ? column_starts[j] : 0; }
};

struct EncodedRowGroup {
  std::vector<uint8_t> block;         // the header followed by the stored body
  // Block bytes not copied into `block` (see encode_row_group_block): each
  // lies in front of block[at], in ascending `at`, and is read from the
  // columns the group was encoded from.
  struct Borrowed {
    size_t at = 0;
    std::span<const uint8_t> bytes;
  };
  std::vector<Borrowed> borrowed;
  RowGroupMeta meta;                  // at the given offset, with the deleted-row count
  std::vector<uint32_t> chunk_index;  // body offset of each column section
  // Uncompressed body length: a writer whose group fails
  // check_block_body_size(body_size) splits the group and encodes the halves.
  uint64_t body_size = 0;
};

// True when every id is the first id plus its position (the sum saturating).
bool ids_are_implicit(std::span<const uint64_t> ids);

// Lays out and compresses one block to be written at `offset`. With no rows
// the block is the header alone and no chunk index is produced (the writer
// records none for it). Ids are left out when `implicit_ids_allowed` and
// ids_are_implicit. Invalid input when the rows or a section offset do not
// fit the block's 32-bit fields; errors of the chunk encoder are returned.
// With `borrow_vectors`, an uncompressed block leaves the bytes of its
// float32 vector chunks where they lie in the columns (`borrowed`): the
// columns must then stay unchanged until the block is written
// (write_encoded_block).
Result<EncodedRowGroup> encode_row_group_block(const RowGroupRows& rows, uint64_t offset,
                                               uint8_t codec, bool implicit_ids_allowed,
                                               bool borrow_vectors = false);

// Zone-map entries of a group over rows 0..rows of each column: Int64 min
// and max, Float64 min and max (NaN ignored; +inf/-inf when no number),
// String shortest and longest byte length. Other kinds get no entry.
std::vector<ZoneMapEntry> row_group_zone_map(std::span<const ColumnData> columns, uint64_t rows);
std::vector<ZoneMapEntry> row_group_zone_map(std::span<const ColumnData* const> columns, uint64_t rows);

// The storage code of a column's kind: Bool 1, Int64 5, Float64 11, String
// 12, Binary 13, StringDict 14, FixedList 17, Float16List 18, QuantizedList
// by its codec.
StorageTypeCode type_code_of_kind(const ColumnData& column);

// The dictionary form of a String column of 1000 rows or more when it is
// clearly smaller than the plain form; nothing otherwise.
std::optional<ColumnData> maybe_dictionary_encode(const ColumnData& column);

// Statistics of one output column over the rows written.
struct ColumnStatsAccumulator {
  uint64_t non_null = 0;
  double sum = 0;
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();
  bool integer_like = false;  // storage codes 1 to 9, 15, 16
  bool has_range = false;     // storage codes 1 to 11, 15, 16

  static ColumnStatsAccumulator for_code(StorageTypeCode code);
};

// Where blocks go: the output file behind its write buffer.
class BlockSink {
 public:
  virtual ~BlockSink() = default;
  // File offset at which the next written byte lands.
  virtual uint64_t position() const = 0;
  virtual Status write(std::span<const uint8_t> bytes) = 0;
  // The same for bytes the caller no longer needs: a sink may keep them
  // without a copy.
  virtual Status write_owned(std::vector<uint8_t> bytes) { return write(bytes); }
  // The same for bytes that stay alive and unchanged until the sink's bytes
  // reach the file: a sink may keep a reference to them instead of a copy.
  virtual Status write_borrowed(std::span<const uint8_t> bytes) { return write(bytes); }
};

// Writes an encoded group's whole block, its borrowed bytes in their places,
// taking `g.block` (the group keeps its other fields).
Status write_encoded_block(EncodedRowGroup& g, BlockSink& sink);

// A writer's next group and the lists its written groups are recorded in.
struct RowGroupBuilders {
  uint8_t codec = block_codec::kNone;
  bool temporary_table = false;  // lets consecutive ids be stored implicitly
  std::vector<uint64_t> ids;
  std::vector<ColumnData> builders;                // one per output column
  std::vector<std::vector<uint8_t>> null_bitmaps;  // bit set = NULL
  std::vector<StorageTypeCode> schema_codes;       // the output schema's codes
  std::vector<StorageTypeCode> recorded_codes;     // codes stored, set by the first group
  bool first_group = true;
  std::vector<RowGroupMeta> row_groups;
  std::vector<std::vector<uint32_t>> chunk_index;
  std::vector<std::vector<ZoneMapEntry>> zone_maps;
  std::vector<ColumnStatsAccumulator> stats;       // one per output column
  uint64_t rows_written = 0;
};

// Writes the ids and builders as one block at the sink's position and records
// its directory entry, chunk index and zone map. The first group chooses the
// dictionary form per column and records the codes; later groups follow them.
Status write_row_group_block(RowGroupBuilders& w, BlockSink& sink);

// With rows pending: updates the statistics, writes the block and starts an
// empty group of the same column kinds. Without rows: nothing.
Status flush_row_group_builders(RowGroupBuilders& w, BlockSink& sink);

struct DecodedRowGroup {
  std::vector<uint64_t> ids;
  std::vector<uint8_t> deleted;                   // the deletion vector
  std::vector<ColumnData> columns;                // one per schema column
  std::vector<std::vector<uint8_t>> null_bitmaps; // one per schema column, bit set = NULL
};

// Decodes a whole block (header through offset + size). Columns the block
// does not hold (added after it was written) come back empty and all NULL;
// dictionary strings come back as plain strings. Invalid data "RG ID section
// truncated", "RG deletion vector truncated", and the errors of
// decompression and chunk decoding.
Result<DecodedRowGroup> decode_row_group_block(
    std::span<const uint8_t> block, uint64_t first_id, uint32_t row_count,
    std::span<const std::pair<std::string, StorageTypeCode>> columns);

}  // namespace zarn::storage

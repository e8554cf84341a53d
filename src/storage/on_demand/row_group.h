// Row-group blocks: a 32-byte header ("ZRNG") and a body holding the group's
// ids, its deletion vector and one section per column (null bitmap, then the
// column chunk), compressed as a whole by the block codec.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/on_demand/block_codec.h"
#include "storage/on_demand/header.h"
#include "storage/on_demand/types.h"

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
// be shorter (missing bits read as not null) or absent.
struct RowGroupRows {
  std::span<const uint64_t> ids;
  std::span<const ColumnData> columns;
  std::span<const std::vector<uint8_t>> null_bitmaps;
};

struct EncodedRowGroup {
  std::vector<uint8_t> block;         // the header followed by the stored body
  RowGroupMeta meta;                  // at the given offset, no deleted rows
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
Result<EncodedRowGroup> encode_row_group_block(const RowGroupRows& rows, uint64_t offset,
                                               uint8_t codec, bool implicit_ids_allowed);

// Zone-map entries of a group over rows 0..rows of each column: Int64 min
// and max, Float64 min and max (NaN ignored; +inf/-inf when no number),
// String shortest and longest byte length. Other kinds get no entry.
std::vector<ZoneMapEntry> row_group_zone_map(std::span<const ColumnData> columns, uint64_t rows);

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

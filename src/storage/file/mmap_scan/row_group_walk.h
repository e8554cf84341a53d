// The ground every mapped reader of a table file stands on: the table's file
// and map held for a walk over the row groups, a block found in the map, its
// body restored with the id section and deletion vector checked, and output
// columns that grow group by group.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/format/block_codec.h"
#include "storage/file/format/header.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Bits [from, from + 64) of a bitmap as one word, bit i for row from + i;
// `from` is a multiple of 8 and bits past the bitmap's end are clear.
inline uint64_t bitmap_word(Bytes bitmap, uint64_t from) {
  uint64_t word = 0;
  const uint64_t at = from / 8;
  // A whole word is one load; a copy of a length known only at run time
  // cost a fifth of a LIKE count over a table with deleted rows.
  if (at + 8 <= bitmap.size()) std::memcpy(&word, bitmap.data() + at, 8);
  else if (at < bitmap.size()) std::memcpy(&word, bitmap.data() + at, bitmap.size() - at);
  return word;
}

// The table's file lock held shared and its map lock exclusively, with the
// map made current: block reads of one table run one at a time, and the map
// may be replaced when the file grew. Locks are released in reverse order.
class MappedTable {
 public:
  // Scans take the map whose faults read ahead; readers of a few scattered
  // pages (rows by id) the one advised as random access (ensure_point_mmap).
  enum class Use { Scan, Point };
  // None when the table has no open file; the error of ensure_mmap.
  static Result<std::optional<MappedTable>> lock(OnDemandStorage& t, Use use = Use::Scan);
  // As lock, with no file being the not-connected error `not_open_message`.
  static Result<MappedTable> lock_or_fail(OnDemandStorage& t, std::string_view not_open_message);

  Bytes bytes() const { return map_->bytes(); }
  // The mapping itself, for readers that go on after the locks are released.
  std::shared_ptr<const MappedFile> map() const { return map_; }
  // The slot and descriptor, for readers that go through read_at.
  MmapSlot& slot() const { return *slot_; }
  int fd() const { return (*file_)->fd(); }

 private:
  MappedTable(RwLocked<std::optional<OpenFile>>::ReadGuard file, RwLocked<MmapSlot>::WriteGuard slot,
              std::shared_ptr<const MappedFile> map)
      : file_(std::move(file)), slot_(std::move(slot)), map_(std::move(map)) {}

  RwLocked<std::optional<OpenFile>>::ReadGuard file_;
  RwLocked<MmapSlot>::WriteGuard slot_;
  std::shared_ptr<const MappedFile> map_;
};

// The bytes of a group's block. Invalid data "RG extends past EOF" when the
// block reaches past the map (sums that overflow included).
Result<Bytes> row_group_block(Bytes map, const RowGroupMeta& g);

// A block's header flags as the readers use them (bytes 28, 29, 30).
struct BlockFlags {
  uint8_t codec = block_codec::kNone;
  bool encoded = true;        // chunks begin with their encoding byte
  bool implicit_ids = false;  // no id section: row i has first_id + i
};
// Invalid data "RG header truncated" for a block shorter than its header.
Result<BlockFlags> block_flags(Bytes block);

// A row group's restored body with the places of its sections. Ids and the
// deletion vector are known to lie inside the body.
struct GroupBody {
  BlockFlags flags;
  BlockBody body;
  uint64_t rows = 0;
  uint64_t first_id = 0;
  uint64_t id_bytes = 0;  // 0 for implicit ids
  uint64_t dv_bytes = 0;  // also the size of every column's null bitmap

  Bytes bytes() const { return body.bytes(); }
  Bytes deletion_vector() const { return bytes().subspan(id_bytes, dv_bytes); }
  uint64_t columns_start() const { return id_bytes + dv_bytes; }
  bool is_deleted(uint64_t row) const { return (deletion_vector()[row / 8] >> (row % 8)) & 1; }
  // Calls visit(row) for each row of [from, to) the deletion vector marks,
  // in order: a walk over its set bits, which costs per deleted row where a
  // test of every row costs per row.
  template <class Visit>
  void for_each_deleted(uint64_t from, uint64_t to, Visit&& visit) const {
    const Bytes dv = deletion_vector();
    for (uint64_t at = from / 8 * 8; at < to; at += 64) {
      if (at / 8 >= dv.size()) break;
      uint64_t word = bitmap_word(dv, at);
      if (at < from) word &= ~uint64_t{0} << (from - at);
      if (to - at < 64) word &= (uint64_t{1} << (to - at)) - 1;
      for (; word != 0; word &= word - 1) visit(at + static_cast<uint64_t>(std::countr_zero(word)));
    }
  }
  // Row's id; "RG ID section truncated" when an implicit id overflows.
  Result<uint64_t> id_at(uint64_t row) const;
  // The ids of rows [0, n) appended to `out` in one pass, with the same
  // error (also for n past the rows).
  Status append_ids(uint64_t n, std::vector<uint64_t>& out) const;
};

// Restores the body of a block and checks it holds the id section ("RG IDs
// truncated") and the deletion vector ("RG deletion vector truncated").
Result<GroupBody> open_group_body(Bytes block, const RowGroupMeta& g);

// first + offset, or "RG ID section truncated" when it overflows.
Result<uint64_t> implicit_id(uint64_t first, uint64_t offset);

// A column's null bitmap and chunk inside a body.
struct ColumnSection {
  Bytes null_bitmap;
  Bytes chunk;  // from the chunk's first byte to the end of the body
};

// The section whose null bitmap starts at a chunk-index offset. Invalid data
// "RG column null bitmap truncated" when the bitmap leaves the body.
Result<ColumnSection> column_section_at(const GroupBody& body, uint64_t offset);

// Visits, in schema order, the columns the body holds (it may end before
// the last ones, written before they existed): `visit` for the wanted ones,
// the others stepped over by their chunk length. Answers the number of
// columns the body holds.
Result<size_t> for_each_body_column(const GroupBody& body, const TableSchema& schema,
                                    const std::function<bool(size_t)>& wanted,
                                    const std::function<Status(size_t, const ColumnSection&)>& visit);

// Decodes a chunk of a group of `rows` rows: whole, or its first rows only.
// Plain chunks without an encoding byte are always decoded whole.
Result<ColumnData> decode_chunk(Bytes chunk, StorageTypeCode code, bool encoded, uint64_t rows,
                                std::optional<uint64_t> first_rows = std::nullopt);

// Bit `bit` of a least-significant-first bitmap; bits past its end are clear.
inline bool bit_at(Bytes bitmap, uint64_t bit) {
  return bit / 8 < bitmap.size() && ((bitmap[bit / 8] >> (bit % 8)) & 1);
}
inline void set_bit_in(std::vector<uint8_t>& bitmap, uint64_t bit) {
  if (bit / 8 >= bitmap.size()) bitmap.resize(bit / 8 + 1, 0);
  bitmap[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
}
// Copies bits [0, count) of `source` to bits [at, at + count) of `target`.
void copy_bits(std::vector<uint8_t>& target, uint64_t at, Bytes source, uint64_t count);

// An output column that grows one row group at a time. Vector columns learn
// their dimension from the first group that holds them; rows of groups
// before it are kept back and become zero vectors once it is known.
class GroupColumn {
 public:
  // `keep_dictionary`: a column of one group's dictionary chunk stays in
  // its dictionary form (any further chunk makes it plain strings).
  explicit GroupColumn(StorageTypeCode code, bool keep_dictionary = false);

  // Appends the first `rows` rows of a group's decoded chunk (dictionary
  // strings become plain strings). Invalid data when the chunk holds fewer
  // rows, or its kind or vector shape differs from the rows before: either
  // would shift every later row against the ids.
  Status append(ColumnData part, uint64_t rows);
  // n default rows for a group that does not hold the column.
  void append_defaults(uint64_t n);

  // The column; vector rows still kept back (no group held the column) are
  // left out, as their dimension is unknown.
  ColumnData finish() &&;
  uint64_t len() const { return data_.len() + deferred_vectors_; }

 private:
  ColumnData data_;
  uint64_t deferred_vectors_ = 0;
  bool keep_dictionary_ = false;
};

// The decoded kind a storage code reads as: dictionary strings as strings.
StorageTypeCode decoded_code(StorageTypeCode code);

}  // namespace zarn::storage

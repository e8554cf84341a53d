/*
 * Decodes chosen columns of the stored rows of a mapped file, deleted rows included, into one
 * MmapScan. Row groups are opened in directory order, and each adds its deletion bits, values and
 * null bits for the same number of rows, so that index i means the same row in every output. A
 * column is reached through the chunk index where the group allows it, and by a walk over the
 * group's body otherwise. The dimension lookup opens groups in the same way but stops at the first
 * one that yields a width.
 */
#include "storage/file/mmap_scan/column_scan.h"

#include "storage/file/format/chunk_encoding.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"

namespace zarn::storage {

namespace {

// Covers rows at to at + count - 1: with at 5 and count 3, bits 5, 6 and 7 are set.
void set_bits(std::vector<uint8_t>& bitmap, uint64_t at, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) set_bit_in(bitmap, at + i);
}

}  // namespace

Result<MmapScan> mmap_scan_columns(OnDemandStorage& t, std::span<const size_t> columns, const FileFooter& footer) {
  return mmap_scan_columns_skipping(t, columns, footer, {});
}

// The positions are checked before the file is locked. A position named twice gets two output
// columns, each decoded for itself.
Result<MmapScan> mmap_scan_columns_skipping(OnDemandStorage& t, std::span<const size_t> columns,
                                            const FileFooter& footer, const std::unordered_set<uint64_t>& skip) {
  const TableSchema& schema = footer.schema;
  for (size_t position : columns)
    if (position >= schema.columns.size()) return invalid_input("column position {} is not in the schema", position);
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for mmap scan"));
  std::vector<GroupColumn> out;
  for (size_t position : columns) out.emplace_back(schema.columns[position].second);
  MmapScan scan;
  scan.null_bitmaps.resize(columns.size());

  uint64_t at = 0;  // the first scanned row of the group
  for (uint64_t k = 0; k < footer.row_groups.size(); ++k) {
    const RowGroupMeta& g = footer.row_groups[k];
    // A skipped group leaves `at` where it is, so the rows close up: of groups of 100, 50 and 100
    // rows with the second skipped, the third starts at row 100.
    if (g.row_count == 0 || skip.count(k)) continue;
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(mapped.bytes(), g));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
    const uint64_t r = body.rows;
    copy_bits(scan.deleted, at, body.deletion_vector(), r);

    std::vector<bool> filled(columns.size(), false);
    auto take = [&](size_t c, const ColumnSection& s) -> Status {
      ZARN_ASSIGN_OR_RETURN(ColumnData part,
                            decode_chunk(s.chunk, schema.columns[columns[c]].second, body.flags.encoded, r));
      ZARN_TRY(out[c].append(std::move(part), r));
      copy_bits(scan.null_bitmaps[c], at, s.null_bitmap, r);
      filled[c] = true;
      return ok_status();
    };
    const bool has_index = k < footer.chunk_index.size() && !footer.chunk_index[k].empty();
    if (body.flags.codec == block_codec::kNone && body.flags.encoded && has_index) {
      // In place: the chunk index leads straight to each column.
      const std::vector<uint32_t>& index = footer.chunk_index[k];
      for (size_t c = 0; c < columns.size(); ++c) {
        // The group's index ends before this column, so it stays unfilled here and gets its
        // defaults below.
        if (columns[c] >= index.size()) continue;
        ZARN_ASSIGN_OR_RETURN(ColumnSection s, column_section_at(body, index[columns[c]]));
        ZARN_TRY(take(c, s));
      }
    } else {
      auto wanted = [&](size_t position) {
        for (size_t p : columns)
          if (p == position) return true;
        return false;
      };
      auto visit = [&](size_t position, const ColumnSection& s) -> Status {
        // The loop does not stop at a match, so that a repeated position fills each of its
        // outputs.
        for (size_t c = 0; c < columns.size(); ++c)
          if (columns[c] == position) ZARN_TRY(take(c, s));
        return ok_status();
      };
      ZARN_TRY(for_each_body_column(body, schema, wanted, visit));
    }
    for (size_t c = 0; c < columns.size(); ++c) {
      if (filled[c]) continue;  // written before the column existed: defaults, all NULL
      // Placeholders for the group's r rows, so that the next group's values line up with `at`;
      // the null bits keep them from being read as values.
      out[c].append_defaults(r);
      set_bits(scan.null_bitmaps[c], at, r);
    }
    at += r;
  }
  // Brings each bitmap to the length of the whole scan, so that a reader can look up the bit of
  // any scanned row: 10 rows take 2 bytes.
  scan.deleted.resize(bitmap_bytes(at), 0);
  for (auto& bitmap : scan.null_bitmaps) bitmap.resize(bitmap_bytes(at), 0);
  for (GroupColumn& c : out) scan.columns.push_back(std::move(c).finish());
  return scan;
}

// A position outside the schema gives 0, as a file without a footer does. The footer is loaded
// before the mapping is locked.
Result<uint32_t> stored_vector_dimension(OnDemandStorage& t, size_t position) {
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer || position >= footer->schema.columns.size()) return uint32_t{0};
  const StorageTypeCode code = footer->schema.columns[position].second;
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for mmap scan"));
  // The first row of the first group holding the column tells the width
  // that every row of its chunk has.
  for (uint64_t k = 0; k < footer->row_groups.size(); ++k) {
    const RowGroupMeta& g = footer->row_groups[k];
    if (g.row_count == 0) continue;
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(mapped.bytes(), g));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
    uint32_t dim = 0;
    auto wanted = [&](size_t p) { return p == position; };
    auto visit = [&](size_t, const ColumnSection& s) -> Status {
      // A plain vector chunk starts with its row count and dimension: no
      // row needs decoding.
      Bytes plain = s.chunk;
      if (body.flags.encoded && !plain.empty() && plain[0] == static_cast<uint8_t>(ChunkEncoding::Plain))
        plain = plain.subspan(1);
      const bool vectors = code == type_code::kFloat32Vector || code == type_code::kFloat16Vector ||
                           is_quantized_code(code);
      // `plain` is shorter than the chunk only when the Plain byte was stripped just above. The 12
      // bytes are 8 of row count and 4 of dimension, hence the read at offset 8; anything shorter
      // is left to decode_chunk.
      if (vectors && (!body.flags.encoded || plain.size() < s.chunk.size()) && plain.size() >= 12) {
        dim = load_le<uint32_t>(plain.data() + 8);
        return ok_status();
      }
      ZARN_ASSIGN_OR_RETURN(ColumnData first, decode_chunk(s.chunk, code, body.flags.encoded, body.rows, 1));
      dim = first.vector_dim();
      return ok_status();
    };
    ZARN_TRY(for_each_body_column(body, footer->schema, wanted, visit));
    // A 0 here means that the group lacks the column or gave no width, so the next group is asked.
    if (dim) return dim;
  }
  return uint32_t{0};
}

}  // namespace zarn::storage

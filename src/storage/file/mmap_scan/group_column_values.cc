/*
 * Finds a column's section in an opened row group and fills a GroupColumnValues from it, as NULL
 * bits alone, as cells for the whole group or as cells for listed rows. A group without the
 * section is no error: the result comes back with `present` false and `values` null. `values`
 * points either into the chunk itself or into the result's own `data`, so it holds only while
 * those bytes do.
 */
#include "storage/file/mmap_scan/group_column_values.h"

#include "storage/file/format/byte_io.h"
#include "storage/file/format/chunk_decoding.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

Result<GroupColumnValues> group_column_nulls(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                             size_t column) {
  GroupColumnValues out;
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_column_section(body, footer, group, column));
  if (!section) return out;
  out.nulls = section->null_bitmap;
  out.present = true;
  return out;
}

Result<GroupColumnValues> decode_group_column(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                              size_t column, bool floats) {
  GroupColumnValues out;
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_column_section(body, footer, group, column));
  if (!section) return out;
  out.nulls = section->null_bitmap;
  out.present = true;
  const Bytes chunk = section->chunk;
  const StorageTypeCode code = footer.schema.columns[column].second;
  // Only integer and float cells are 8 bytes each: a plain Boolean chunk's
  // bits are no such values.
  if (is_eight_byte_code(code) && body.flags.encoded && chunk.size() >= 9 &&
      chunk[0] == static_cast<uint8_t>(ChunkEncoding::Plain)) {
    const uint64_t count = load_le<uint64_t>(chunk.data() + 1);
    // Dividing the bytes left, rather than multiplying the row count, cannot overflow on a damaged
    // count. With 3 rows a 33-byte chunk passes (24 / 8 = 3), while one of 32 bytes gives 2 and
    // goes to the decoder below.
    if (count >= body.rows && body.rows <= (chunk.size() - 9) / 8) {
      out.values = chunk.data() + 9;
      return out;
    }
  }
  ZARN_ASSIGN_OR_RETURN(out.data, decode_chunk(chunk, code, body.flags.encoded, body.rows));
  if (out.data.len() < body.rows)
    return invalid_data("group fold: column chunk holds {} of {} rows", out.data.len(), body.rows);
  // Decoded data of the other kind leaves `values` null, so a caller must test it even when
  // `present` is true.
  if (floats) {
    auto* v = out.data.get_if<ColumnData::Float64>();
    if (v) out.values = reinterpret_cast<const uint8_t*>(v->values.data());
  } else {
    auto* v = out.data.get_if<ColumnData::Int64>();
    if (v) out.values = reinterpret_cast<const uint8_t*>(v->values.data());
  }
  return out;
}

Result<GroupColumnValues> group_column_rows(const GroupBody& body, const FileFooter& footer, uint64_t group,
                                            size_t column, bool floats, std::span<const uint32_t> rows) {
  GroupColumnValues out;
  ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_column_section(body, footer, group, column));
  if (!section) return out;
  out.nulls = section->null_bitmap;
  out.present = true;
  const StorageTypeCode code = footer.schema.columns[column].second;
  ZARN_ASSIGN_OR_RETURN(out.data, read_column_rows(section->chunk, code, body.flags.encoded, body.rows, rows));
  // Measured against the list, not the group: for rows {2, 5} two cells are enough, and cell 1
  // pairs with NULL bit 5, not bit 1.
  if (out.data.len() < rows.size())
    return invalid_data("group fold: column chunk holds {} of {} rows", out.data.len(), rows.size());
  if (floats) {
    if (auto* v = out.data.get_if<ColumnData::Float64>()) out.values = reinterpret_cast<const uint8_t*>(v->values.data());
  } else if (auto* v = out.data.get_if<ColumnData::Int64>()) {
    out.values = reinterpret_cast<const uint8_t*>(v->values.data());
  }
  return out;
}

}  // namespace zarn::storage

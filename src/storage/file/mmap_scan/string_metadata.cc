/*
 * Tells whether every row of a table holds one given string, by comparing dictionary codes instead
 * of reading each row's text. A true result is proof; false only means the file could not prove
 * it, so it also covers unsuitable layouts. The scan first rules out changes held outside the
 * file, then takes the footer and the mapping, and checks group after group until one fails.
 */
#include "storage/file/mmap_scan/string_metadata.h"
#include "common/zero_bytes.h"

#include <algorithm>

#include "storage/file/format/chunk_encoding.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/dict_views.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/log/row_log.h"

namespace zarn::storage {

namespace {

// Rows or changes that the file does not hold.
bool has_changes_outside_file(OnDemandStorage& t) {
  if (has_delta_file(t.path()) || t.has_pending_delta_store() || pending_row_count(t) > 0) return true;
  // A row deleted in memory and not yet in its group's deletion vector.
  const auto deleted = t.read_deleted();
  return !all_zero_bytes(*deleted);
}

// Whether every row of one group holds the value. Error only for a block
// outside the file.
Result<bool> group_holds_only(Bytes map, const FileFooter& footer, uint64_t group, size_t column,
                              std::string_view value) {
  const RowGroupMeta& g = footer.row_groups[group];
  if (g.deleted_count != 0) return false;
  uint64_t end = 0;
  // The checked addition keeps a huge offset from wrapping round to an end that looks inside the
  // map.
  if (!add_fits(g.offset, g.size, end) || end > map.size() || g.size < kRowGroupHeaderSize)
    return invalid_data("RG extends past EOF");
  const Bytes block = map.subspan(g.offset, g.size);
  if (block[28] != block_codec::kNone || block[29] == 0) return false;
  if (group >= footer.chunk_index.size() || column >= footer.chunk_index[group].size()) return false;
  const Bytes body = block.subspan(kRowGroupHeaderSize);
  const uint64_t rows = g.row_count, bitmap = bitmap_bytes(rows);
  // A set deletion bit the directory does not count is a deleted row too.
  const uint64_t id_bytes = block[30] == 1 ? 0 : 8 * rows;
  // The sizes are compared before subtracting, since unsigned subtraction would wrap. With 10
  // stored ids the deletion bitmap starts at body byte 80; with implicit ids it starts at 0.
  if (id_bytes > body.size() || body.size() - id_bytes < bitmap || !all_zero_bytes(body.subspan(id_bytes, bitmap)))
    return false;
  const uint64_t at = footer.chunk_index[group][column];
  if (at > body.size() || body.size() - at <= bitmap) return false;  // the bitmap and an encoding byte
  // A set null bit means a row without the value, whatever code is stored for it.
  if (!all_zero_bytes(body.subspan(at, bitmap))) return false;
  const Bytes chunk = body.subspan(at + bitmap);
  const bool compact = chunk[0] == static_cast<uint8_t>(ChunkEncoding::StringDict);
  if (!compact && chunk[0] != static_cast<uint8_t>(ChunkEncoding::Plain)) return false;
  auto view = StringDict::decode(chunk.subspan(1), compact);
  // A chunk that fails to decode gives false, not an error. Requiring at least as many codes as
  // rows is what lets the loops below read each code unchecked.
  if (!view.ok() || view->rows < rows || view->offset_count < 2) return false;
  const auto code = view->find_code(value);
  // A value missing from the dictionary cannot be in any row, so no codes need reading.
  if (!code) return false;
  if (view->width == 1) {
    // One-byte codes can be compared straight from the buffer, one byte per row.
    const uint8_t* codes = view->codes.data();
    return std::all_of(codes, codes + rows, [&](uint8_t c) { return c == *code; });
  }
  for (uint64_t r = 0; r < rows; ++r)
    if (*view->code_at(r) != *code) return false;
  return true;
}

}  // namespace

Result<bool> mmap_string_metadata_scan(OnDemandStorage& t, std::string_view column, std::string_view value) {
  if (has_changes_outside_file(t)) return false;
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return false;
  const auto position = footer->schema.column_index(column);
  if (!position || footer->schema.columns[*position].second != type_code::kStringDict) return false;
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for string metadata scan"));
  for (uint64_t k = 0; k < footer->row_groups.size(); ++k) {
    // An empty group has no row to contradict the answer, so a table without rows yields true.
    if (footer->row_groups[k].row_count == 0) continue;
    ZARN_ASSIGN_OR_RETURN(bool holds, group_holds_only(mapped.bytes(), *footer, k, *position, value));
    if (!holds) return false;
  }
  return true;
}

}  // namespace zarn::storage

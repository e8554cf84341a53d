/*
 * Feeds one column's decoded values to a callback, a row group at a time, while the table file
 * stays mapped and locked. Groups first pass cheap tests on the directory and zone maps; a
 * survivor has its body opened, the column's section located, the chunk decoded and the result
 * lent to the callback. A callback answering false ends the walk with success.
 */
#include "storage/on_demand/mmap_scan/column_walk.h"

#include <optional>

#include "storage/on_demand/mmap_scan/row_group_walk.h"

namespace zarn::storage {

namespace {

const ZoneMapEntry* zone_entry(const V4Footer& footer, uint64_t group, size_t column) {
  if (group >= footer.zone_maps.size()) return nullptr;
  for (const ZoneMapEntry& e : footer.zone_maps[group])
    if (e.column == column) return &e;
  return nullptr;
}

// The column's section in a group's body, or none when the group was
// written before the column existed.
Result<std::optional<ColumnSection>> find_section(const GroupBody& body, const V4Footer& footer, uint64_t group,
                                                  size_t column) {
  // The footer's offsets serve only an uncompressed, encoded body. Otherwise for_each_body_column
  // looks for the position, and `found` stays empty if it reports none.
  const bool indexed = group < footer.chunk_index.size() && !footer.chunk_index[group].empty();
  if (body.flags.codec == block_codec::kNone && body.flags.encoded && indexed) {
    const std::vector<uint32_t>& index = footer.chunk_index[group];
    // With three indexed sections, column 3 has none: the answer is "no section", not an error.
    if (column >= index.size()) return std::optional<ColumnSection>();
    ZARN_ASSIGN_OR_RETURN(ColumnSection s, column_section_at(body, index[column]));
    return std::optional<ColumnSection>(s);
  }
  std::optional<ColumnSection> found;
  auto wanted = [&](size_t position) { return position == column; };
  auto visit = [&](size_t, const ColumnSection& s) -> Status {
    found = s;
    return ok_status();
  };
  ZARN_TRY(for_each_body_column(body, footer.schema, wanted, visit));
  return found;
}

}  // namespace

Status walk_column_groups(OnDemandStorage& t, const V4Footer& footer, size_t column, std::string_view not_open,
                          const ZonePrune& prune, const std::function<bool(const ColumnGroup&)>& visit) {
  const StorageTypeCode code = footer.schema.columns.at(column).second;
  ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, not_open));
  uint64_t first = 0;
  // `first` advances in the loop header, so groups left by `continue` still count: after groups of
  // 100 and 50 rows the third starts at 150, even if the second was pruned.
  for (uint64_t k = 0; k < footer.row_groups.size(); first += footer.row_groups[k].row_count, ++k) {
    const RowGroupMeta& g = footer.row_groups[k];
    if (g.row_count == 0 || g.deleted_count >= g.row_count) continue;
    if (prune) {
      const ZoneMapEntry* entry = zone_entry(footer, k, column);
      // Without an entry nothing is known about the group, so it has to be read.
      if (entry && prune(*entry)) continue;
    }
    ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(mapped.bytes(), g));
    ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
    ZARN_ASSIGN_OR_RETURN(std::optional<ColumnSection> section, find_section(body, footer, k, column));
    if (!section) continue;
    ZARN_ASSIGN_OR_RETURN(ColumnData values, decode_chunk(section->chunk, code, body.flags.encoded, body.rows));
    ColumnGroup group;
    group.first_position = first;
    group.rows = std::min<uint64_t>(body.rows, values.len());
    // Points at a local of this iteration, so a visitor must not keep the pointer after it
    // returns.
    group.values = &values;
    if (g.deleted_count != 0) group.deletion_vector = body.deletion_vector();
    group.null_bitmap = section->null_bitmap;
    if (!visit(group)) break;
  }
  return ok_status();
}

}  // namespace zarn::storage

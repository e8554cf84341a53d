#include "storage/file/write/cell_fold.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/file/format/column_stats.h"
#include "storage/file/format/row_group.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/write/row_group_writer.h"

namespace zarn::storage {

namespace {

void set_bit(std::vector<uint8_t>& bits, uint64_t i, bool on) {
  if (bits.size() <= i / 8) bits.resize(i / 8 + 1, 0);
  const auto mask = static_cast<uint8_t>(1u << (i % 8));
  bits[i / 8] = on ? static_cast<uint8_t>(bits[i / 8] | mask) : static_cast<uint8_t>(bits[i / 8] & ~mask);
}

// One pending cell of a row of the group being written again.
struct GroupCell {
  uint64_t row = 0;  // in the group
  const DeltaRecord* record = nullptr;
};

// The rows of a byte column with the given rows replaced, rebuilt once
// (ascending rows, each at most once).
template <class Rows>
void replace_byte_rows(Rows& column, std::span<const std::pair<uint64_t, std::span<const uint8_t>>> cells) {
  Rows out;
  const uint64_t rows = column.offsets.empty() ? 0 : column.offsets.size() - 1;
  out.offsets.reserve(rows + 1);
  out.offsets.push_back(0);
  size_t next = 0;
  for (uint64_t i = 0; i < rows; ++i) {
    if (next < cells.size() && cells[next].first == i) {
      const std::span<const uint8_t> bytes = cells[next++].second;
      out.data.insert(out.data.end(), bytes.begin(), bytes.end());
    } else {
      const uint64_t begin = std::min<uint64_t>(column.offsets[i], column.data.size());
      const uint64_t end = std::min<uint64_t>(std::max(column.offsets[i + 1], begin), column.data.size());
      out.data.insert(out.data.end(), column.data.begin() + static_cast<ptrdiff_t>(begin),
                      column.data.begin() + static_cast<ptrdiff_t>(end));
    }
    out.offsets.push_back(out.data.size());
  }
  column = std::move(out);
}

// Zeroes row r's value (a cell becoming NULL); false for a kind held otherwise.
bool clear_slot(ColumnData& column, uint64_t r) {
  if (auto* c = column.get_if<ColumnData::Int64>(); c && r < c->values.size()) {
    c->values[r] = 0;
    return true;
  }
  if (auto* c = column.get_if<ColumnData::Float64>(); c && r < c->values.size()) {
    c->values[r] = 0;
    return true;
  }
  if (auto* c = column.get_if<ColumnData::Bool>(); c && r / 8 < c->data.size()) {
    set_bit(c->data, r, false);
    return true;
  }
  return false;
}

// Writes one cell of a fixed-width column: NULL zeroes the slot (the zone
// maps then see no stale value); timestamps and dates are stored as their
// integers; other kinds as the in-memory overlay writes them.
bool write_fixed_cell(ColumnData& column, uint64_t r, const data::Value& v) {
  if (v.is_null()) return clear_slot(column, r);
  using K = data::ValueKind;
  if (v.kind() == K::Timestamp || v.kind() == K::Date) {
    auto* c = column.get_if<ColumnData::Int64>();
    if (!c || r >= c->values.size()) return false;
    c->values[r] = v.kind() == K::Timestamp ? v.as_timestamp() : v.as_date();
    return true;
  }
  return write_cell_value(column, r, v);
}

// Writes the cells of one column into the decoded group; answers the cells
// the column took (the others stay pending).
std::vector<const GroupCell*> write_column_cells(ColumnData& column, std::vector<uint8_t>& nulls,
                                                 std::span<const GroupCell> cells) {
  std::vector<const GroupCell*> taken;
  auto* texts = column.get_if<ColumnData::String>();
  auto* binaries = column.get_if<ColumnData::Binary>();
  if (texts || binaries) {
    const data::ValueKind kind = texts ? data::ValueKind::String : data::ValueKind::Binary;
    std::vector<std::pair<uint64_t, std::span<const uint8_t>>> replaced;
    for (const GroupCell& c : cells) {
      const data::Value& v = c.record->value;
      if (v.is_null()) {
        replaced.emplace_back(c.row, std::span<const uint8_t>());
      } else if (v.kind() == kind && texts) {
        const std::string& text = v.as_string();
        replaced.emplace_back(c.row, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      } else if (v.kind() == kind) {
        replaced.emplace_back(c.row, std::span<const uint8_t>(v.as_bytes()));
      } else {
        continue;
      }
      taken.push_back(&c);
    }
    if (texts && !replaced.empty()) replace_byte_rows(*texts, replaced);
    if (binaries && !replaced.empty()) replace_byte_rows(*binaries, replaced);
  } else {
    for (const GroupCell& c : cells)
      if (write_fixed_cell(column, c.row, c.record->value)) taken.push_back(&c);
  }
  for (const GroupCell* c : taken) set_bit(nulls, c->row, c->record->value.is_null());
  return taken;
}

// A row group written again: its decoded rows (kept until the append is
// committed: vectors are written borrowed from them) and the records taken.
struct RewrittenGroup {
  size_t index = 0;
  DecodedRowGroup rows;
  uint8_t codec = 0;
  std::vector<const DeltaRecord*> taken;
  std::vector<uint64_t> deleted;  // ids whose bits this write sets
};

// Decodes group gi, sets the deletion bits of its live rows among
// `deletes` (ascending) and writes the pending cells of the rows still live
// into it; none when it took nothing.
Result<std::optional<RewrittenGroup>> rewrite_group(std::span<const uint8_t> file, const FileFooter& footer, size_t gi,
                                                    const DeltaStore::Updates& updates,
                                                    std::span<const uint64_t> deletes) {
  const RowGroupMeta& g = footer.row_groups[gi];
  uint64_t end = 0;
  if (!add_fits(g.offset, g.size, end) || end > file.size() || g.size < kRowGroupHeaderSize)
    return invalid_data("Corrupt Zarn file: row group {} extends past the end of the file", gi);
  const std::span<const uint8_t> block = file.subspan(g.offset, g.size);
  RewrittenGroup out;
  out.index = gi;
  out.codec = block[28];
  ZARN_ASSIGN_OR_RETURN(out.rows, decode_row_group_block(block, g.first_id, g.row_count, footer.schema.columns));
  DecodedRowGroup& rows = out.rows;
  if (rows.ids.size() != g.row_count || rows.columns.size() != footer.schema.columns.size())
    return std::optional<RewrittenGroup>();
  // A column added after the group was written has no section in it: its
  // cells stay pending rather than the group gaining a section here.
  for (const ColumnData& c : rows.columns)
    if (c.len() != g.row_count) return std::optional<RewrittenGroup>();
  if (!deletes.empty()) {
    for (uint64_t r = 0; r < rows.ids.size(); ++r) {
      if (bit_at(rows.deleted, r) || !std::binary_search(deletes.begin(), deletes.end(), rows.ids[r])) continue;
      set_bit(rows.deleted, r, true);
      out.deleted.push_back(rows.ids[r]);
    }
    if (!out.deleted.empty()) rows.deleted.resize((g.row_count + 7) / 8, 0);
  }
  std::vector<std::vector<GroupCell>> per_column(rows.columns.size());
  for (uint64_t r = 0; r < rows.ids.size(); ++r) {
    auto row = updates.find(rows.ids[r]);
    if (row == updates.end() || bit_at(rows.deleted, r)) continue;
    for (const auto& [name, record] : row->second)
      if (auto c = footer.schema.column_index(name)) per_column[*c].push_back(GroupCell{r, &record});
  }
  rows.null_bitmaps.resize(rows.columns.size());
  for (size_t c = 0; c < per_column.size(); ++c) {
    if (per_column[c].empty()) continue;
    for (const GroupCell* taken : write_column_cells(rows.columns[c], rows.null_bitmaps[c], per_column[c]))
      out.taken.push_back(taken->record);
  }
  if (out.taken.empty() && out.deleted.empty()) return std::optional<RewrittenGroup>();
  return std::optional<RewrittenGroup>(std::move(out));
}

// Replaces element `at` of a per-group list by `with`, when the list reaches it.
template <class T>
void replace_entry(std::vector<T>& list, size_t at, std::vector<T> with) {
  if (list.size() <= at) return;
  list.erase(list.begin() + static_cast<ptrdiff_t>(at));
  list.insert(list.begin() + static_cast<ptrdiff_t>(at), std::make_move_iterator(with.begin()),
              std::make_move_iterator(with.end()));
}

}  // namespace

namespace {

// What one rewrite of the touched groups took.
struct GroupsWritten {
  DeltaStore::Updates cells;
  std::vector<uint64_t> deleted;
};

// Writes every group holding a row of `updates` or `deletes` (ascending)
// again past the end, as the header comment says.
FastPath<GroupsWritten> write_groups_again(OnDemandStorage& t, const DeltaStore::Updates& updates,
                                           std::span<const uint64_t> deletes) {
  if (t.is_memory() || t.rows_live_in_memory() || t.holds_rows_in_memory()) return not_applicable;
  if (updates.empty() && deletes.empty()) return GroupsWritten{};
  FileHeader header = *t.read_header();
  if (header.version != kFormatVersion || header.footer_offset == 0) return not_applicable;
  auto layout_or = current_layout(t);
  if (!layout_or.ok()) return std::move(layout_or).error();
  FileLayout layout = std::move(layout_or).value();
  FileFooter& footer = layout.footer;

  // The groups whose id range holds a row with pending cells or deletes.
  std::vector<uint64_t> ids(deletes.begin(), deletes.end());
  ids.reserve(updates.size() + deletes.size());
  for (const auto& [id, cells] : updates) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  std::vector<size_t> touched;
  for (size_t gi = 0; gi < footer.row_groups.size(); ++gi) {
    const RowGroupMeta& g = footer.row_groups[gi];
    if (g.row_count == 0 || g.deleted_count >= g.row_count) continue;
    auto lo = std::lower_bound(ids.begin(), ids.end(), g.first_id);
    if (lo != ids.end() && *lo <= g.last_id) touched.push_back(gi);
  }
  if (touched.empty()) return GroupsWritten{};

  std::vector<std::unique_ptr<RewrittenGroup>> groups;
  FastPath<bool> decoded = with_mapped_bytes(t, [&](std::span<const uint8_t> file) -> FastPath<bool> {
    for (size_t gi : touched) {
      auto group = rewrite_group(file, footer, gi, updates, deletes);
      if (!group.ok()) return std::move(group).error();
      if (*group) groups.push_back(std::make_unique<RewrittenGroup>(std::move(**group)));
    }
    return true;
  });
  if (!decoded.ok()) return std::move(decoded).without_value<GroupsWritten>();
  if (groups.empty()) return GroupsWritten{};

  // Statistics describe whole-file writes only; stale ones must go first.
  if (Status removed = remove_stats_sidecar(t.path()); !removed.ok()) return std::move(removed).error();
  AppendBuffer sink(layout.file_length);
  // Later groups first, so that a group split in two shifts no index still to come.
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    RewrittenGroup& rg = **it;
    GroupWriter w;
    w.codec = rg.codec;
    w.implicit_ids_allowed = is_temporary_table_path(t.path());
    w.zone_maps = true;
    for (const auto& column : footer.schema.columns) w.codes.push_back(column.second);
    const RowsToWrite rows{rg.rows.ids, rg.rows.columns, rg.rows.null_bitmaps, rg.rows.deleted, 0};
    if (Status written = write_row_groups(w, rows, rg.rows.ids.size(), sink); !written.ok())
      return std::move(written).error();
    replace_entry(footer.row_groups, rg.index, std::move(w.row_groups));
    replace_entry(footer.chunk_index, rg.index, std::move(w.chunk_index));
    replace_entry(footer.zone_maps, rg.index, std::move(w.zone_map_lists));
  }
  if (Status committed = commit_appended_footer(t, std::move(sink), std::move(footer), header); !committed.ok())
    return std::move(committed).error();

  GroupsWritten written;
  for (const auto& rg : groups) {
    for (const DeltaRecord* r : rg->taken) written.cells[r->row_id].insert_or_assign(r->column_name, *r);
    written.deleted.insert(written.deleted.end(), rg->deleted.begin(), rg->deleted.end());
  }
  std::sort(written.deleted.begin(), written.deleted.end());
  return written;
}

}  // namespace

FastPath<DeltaStore::Updates> write_pending_cells_into_groups(OnDemandStorage& t) {
  DeltaStore::Updates updates;
  {
    auto store = t.read_delta_store();
    updates = store->updates();
  }
  FastPath<GroupsWritten> written = write_groups_again(t, updates, {});
  if (!written.ok()) return std::move(written).without_value<DeltaStore::Updates>();
  return std::move(written).value().cells;
}

FastPath<std::vector<uint64_t>> write_pending_deletes_into_groups(OnDemandStorage& t,
                                                                  std::span<const uint64_t> ids) {
  FastPath<GroupsWritten> written = write_groups_again(t, {}, ids);
  if (!written.ok()) return std::move(written).without_value<std::vector<uint64_t>>();
  return std::move(written).value().deleted;
}

}  // namespace zarn::storage

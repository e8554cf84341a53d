// The row readers by `_id` that work without decoding whole columns: cells
// read through the page cache, one row's columns out of one row group, and
// the ids of stored row positions.
#include <arrow/api.h>

#include <algorithm>

#include "storage/file/format/block_codec.h"
#include "common/arrow_support.h"
#include "storage/file/read/cell_reads.h"
#include "storage/file/format/covering_groups.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/read/page_reads.h"
#include "storage/file/format/row_group.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

using data::Value;

namespace {

// What the page-cache readers use of one group, pointing into a footer the
// caller keeps (LocatedGroups).
struct LocatedGroup {
  const RowGroupMeta& meta;
  const std::vector<uint32_t>& rcix;
  const std::vector<std::pair<std::string, StorageTypeCode>>& columns;
};

// The groups covering an id, latest first, with the footer they point into.
struct LocatedGroups {
  SharedFooter footer;
  std::vector<LocatedGroup> groups;
};

// The groups covering the id in the cached footer; none (not applicable)
// when no footer is cached or a covering group has no chunk index.
std::optional<LocatedGroups> locate_in_cached_footer(const OnDemandStorage& t, uint64_t id) {
  LocatedGroups out{t.footer_snapshot(), {}};
  if (!out.footer) return std::nullopt;
  const FileFooter& f = *out.footer;
  for (size_t gi : groups_covering_id(f.row_groups, id)) {
    if (gi >= f.chunk_index.size() || f.chunk_index[gi].empty()) return std::nullopt;
    out.groups.push_back(LocatedGroup{f.row_groups[gi], f.chunk_index[gi], f.schema.columns});
  }
  return out;
}

// The id's live row found through the page cache: its group, the group's
// layout and the row position.
struct LiveRow {
  const LocatedGroup* at = nullptr;
  GroupLayout g;
  uint64_t p = 0;
  std::optional<PageCacheBody> body;
};

// The latest of the groups holding the id live; none when none does, or
// when a group tried before it is compressed, unencoded or too short (not
// applicable: the caller takes the general road).
Result<std::optional<LiveRow>> find_live_row(const OnDemandStorage& t, const std::vector<LocatedGroup>& groups,
                                             uint64_t id) {
  for (const LocatedGroup& at : groups) {
    if (at.meta.size < kRowGroupHeaderSize) return std::optional<LiveRow>();
    std::array<uint8_t, kRowGroupHeaderSize> head{};
    ZARN_TRY(read_via_page_cache(t, at.meta.offset, head));
    if (head[28] != block_codec::kNone || head[29] == 0) return std::optional<LiveRow>();
    LiveRow live;
    live.at = &at;
    live.g = GroupLayout{at.meta.row_count, at.meta.first_id, head[30] == 1};
    live.body.emplace(t, at.meta.offset + kRowGroupHeaderSize, at.meta.size - kRowGroupHeaderSize);
    ZARN_ASSIGN_OR_RETURN(auto p, find_row_in_group(*live.body, live.g, id));
    if (!p) continue;
    ZARN_ASSIGN_OR_RETURN(auto deleted, row_deleted_in_group(*live.body, live.g, *p));
    if (!deleted || *deleted) continue;
    live.p = *p;
    return std::optional<LiveRow>(std::move(live));
  }
  return std::optional<LiveRow>();
}

// Reads the listed columns (schema positions) of row p; none when a column
// has no chunk index entry (`missing_is_null` false) or no one-cell reader.
Result<std::optional<Row>> page_cache_cells(const PageCacheBody& body, const LocatedGroup& at, const GroupLayout& g,
                                            uint64_t p, std::span<const size_t> positions, bool missing_is_null,
                                            Row row, const std::string& table_path) {
  for (size_t j : positions) {
    const auto& [name, code] = at.columns[j];
    if (j >= at.rcix.size()) {
      if (!missing_is_null) return std::optional<Row>();
      row.emplace_back(name, Value());
      continue;
    }
    const uint64_t o = at.rcix[j];
    ZARN_ASSIGN_OR_RETURN(uint8_t null_byte, body.load<uint8_t>(o + p / 8));
    if ((null_byte >> (p % 8)) & 1) {
      row.emplace_back(name, Value());
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto cell, read_chunk_cell(body, o + g.bitmap_size(), true, code, p, table_path));
    if (!cell) return std::optional<Row>();
    row.emplace_back(name, std::move(*cell));
  }
  return std::optional<Row>(std::move(row));
}

Row id_row(uint64_t id) { return Row{{"_id", Value::int64(static_cast<int64_t>(id))}}; }

}  // namespace

Result<std::optional<Row>> read_row_by_id(OnDemandStorage& t, uint64_t id) {
  if (!t.footer_snapshot()) {
    ZARN_ASSIGN_OR_RETURN(auto loaded, load_footer_cached(t));
    (void)loaded;
  }
  auto groups = locate_in_cached_footer(t, id);
  if (!groups) return std::optional<Row>();
  ZARN_ASSIGN_OR_RETURN(auto live, find_live_row(t, groups->groups, id));
  if (!live) return std::optional<Row>();
  std::vector<size_t> all(live->at->columns.size());
  for (size_t j = 0; j < all.size(); ++j) all[j] = j;
  return page_cache_cells(*live->body, *live->at, live->g, live->p, all, true, id_row(id), t.path());
}

Result<std::optional<Row>> read_row_projected(OnDemandStorage& t, uint64_t id, std::span<const std::string> names) {
  auto groups = locate_in_cached_footer(t, id);
  if (!groups) return std::optional<Row>();
  ZARN_ASSIGN_OR_RETURN(auto live, find_live_row(t, groups->groups, id));
  if (!live) return std::optional<Row>();
  const auto& columns = live->at->columns;
  const bool want_id = std::find(names.begin(), names.end(), "_id") != names.end();
  std::vector<size_t> positions;
  for (const std::string& name : names) {
    if (name == "_id") continue;
    for (size_t j = 0; j < columns.size(); ++j) {
      if (columns[j].first == name) {
        positions.push_back(j);
        break;
      }
    }
  }
  return page_cache_cells(*live->body, *live->at, live->g, live->p, positions, false, want_id ? id_row(id) : Row{},
                          t.path());
}

Result<std::optional<OneRowColumns>> read_rows_by_ids(OnDemandStorage& t, uint64_t id,
                                                     const std::optional<std::vector<std::string>>& names) {
  struct Resolved {
    std::string name;
    size_t position;
    StorageTypeCode code;
  };
  std::vector<Resolved> wanted;
  {
    auto schema = t.read_schema();
    if (!names) {
      for (size_t j = 0; j < schema->columns.size(); ++j)
        wanted.push_back({schema->columns[j].first, j, schema->columns[j].second});
    } else {
      for (const std::string& name : *names) {
        if (name == "_id") continue;
        if (auto j = schema->column_index(name)) wanted.push_back({name, *j, schema->columns[*j].second});
      }
    }
  }
  OneRowColumns out;
  if (!names || std::find(names->begin(), names->end(), "_id") != names->end()) {
    out["_id"] = ColumnData(ColumnData::Int64{{static_cast<int64_t>(id)}});
  }
  const bool memory_rows = [&] {
    auto columns = t.read_columns();
    return std::any_of(columns->begin(), columns->end(), [](const ColumnData& c) { return c.len() > 0; });
  }();
  if (t.footer_offset() == 0 || memory_rows) {
    IdPosition at = contains_id(t, id);
    if (!at.live) return std::optional<OneRowColumns>();
    const uint64_t rows[] = {at.row};
    for (const Resolved& r : wanted) {
      ZARN_ASSIGN_OR_RETURN(out[r.name], pending_column_rows_or_default(t, r.position, r.code, rows));
    }
    return std::optional<OneRowColumns>(std::move(out));
  }
  ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
  if (!footer) return std::optional<OneRowColumns>(std::move(out));
  auto file = t.read_file();
  if (!file->has_value()) return not_connected("File not open");
  auto slot = t.edit_mmap();
  ZARN_ASSIGN_OR_RETURN(auto map, ensure_mmap(*slot, (*file)->fd()));
  const Bytes bytes = map->bytes();
  // A deleted row is no row: the callers read cells of live rows.
  if (t.read_delta_store()->deleted().contains(id)) return std::optional<OneRowColumns>();
  for (size_t gi : groups_covering_id(footer->row_groups, id)) {
    const RowGroupMeta& m = footer->row_groups[gi];
    uint64_t end;
    if (!add_fits(m.offset, m.size, end) || end > bytes.size() || m.size < kRowGroupHeaderSize) continue;
    Bytes block = bytes.subspan(m.offset, m.size);
    ZARN_ASSIGN_OR_RETURN(BlockBody restored, decompress_block(block[28], block.subspan(kRowGroupHeaderSize)));
    MemoryBody body(restored.bytes());
    const GroupLayout g{m.row_count, m.first_id, block[30] == 1};
    if (!g.implicit_ids && body.size() < g.id_bytes()) continue;
    ZARN_ASSIGN_OR_RETURN(auto k, find_row_in_group(body, g, id));
    if (!k) continue;
    // An older copy of a row can be deleted in one group and live in a later one.
    ZARN_ASSIGN_OR_RETURN(auto deleted, row_deleted_in_group(body, g, *k));
    if (!deleted || *deleted) continue;
    // Only the columns up to the last one asked for are decoded.
    size_t needed = 0;
    for (const Resolved& r : wanted) needed = std::max(needed, r.position + 1);
    std::span<const std::pair<std::string, StorageTypeCode>> prefix(footer->schema.columns.data(),
                                                                    std::min(needed, footer->schema.columns.size()));
    ZARN_ASSIGN_OR_RETURN(auto decoded, decode_row_group_block(block, m.first_id, m.row_count, prefix));
    const uint64_t rows[] = {*k};
    for (const Resolved& r : wanted) {
      if (r.position >= decoded.columns.size()) continue;
      ColumnData column = std::move(decoded.columns[r.position]);
      column.clear_masked_rows(decoded.null_bitmaps[r.position]);
      out[r.name] = column.take(rows);
    }
    return std::optional<OneRowColumns>(std::move(out));
  }
  return std::optional<OneRowColumns>();
}

Result<std::vector<uint64_t>> read_row_group_ids(OnDemandStorage& t, std::span<const uint64_t> positions) {
  ZARN_ASSIGN_OR_RETURN(auto footer, load_footer_cached(t));
  if (!footer) return std::vector<uint64_t>();
  std::vector<uint64_t> starts;  // first position of each group
  uint64_t total = 0;
  for (const RowGroupMeta& m : footer->row_groups) {
    starts.push_back(total);
    total += m.row_count;
  }
  auto file = t.read_file();
  if (!file->has_value()) return not_connected("File not open for ID read");
  auto slot = t.edit_mmap();
  ZARN_ASSIGN_OR_RETURN(auto map, ensure_mmap(*slot, (*file)->fd()));
  const Bytes bytes = map->bytes();
  std::vector<uint64_t> out;
  out.reserve(positions.size());
  size_t open_group = SIZE_MAX;
  BlockBody body = BlockBody::view({});
  bool implicit_ids = false;
  for (uint64_t position : positions) {
    if (position >= total) return invalid_input("row position {} is past the {} stored rows", position, total);
    // The last group starting at or before the position holds it (groups of
    // 0 rows share their start with the next group).
    const size_t gi = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), position) - starts.begin()) - 1;
    const RowGroupMeta& m = footer->row_groups[gi];
    const uint64_t local = position - starts[gi];
    if (gi != open_group) {
      uint64_t end;
      if (!add_fits(m.offset, m.size, end) || end > bytes.size() || m.size < kRowGroupHeaderSize) {
        return invalid_data("RG extends past EOF");
      }
      Bytes block = bytes.subspan(m.offset, m.size);
      ZARN_ASSIGN_OR_RETURN(body, decompress_block(block[28], block.subspan(kRowGroupHeaderSize)));
      implicit_ids = block[30] == 1;
      open_group = gi;
    }
    if (implicit_ids) {
      uint64_t id;
      if (!add_fits(m.first_id, local, id)) return invalid_data("RG ID section truncated");
      out.push_back(id);
    } else {
      if (8 * local + 8 > body.size()) return invalid_data("RG ID section truncated");
      out.push_back(load_le<uint64_t>(body.bytes().data() + 8 * local));
    }
  }
  return out;
}

Result<std::shared_ptr<arrow::RecordBatch>> rows_to_record_batch(
    std::span<const std::pair<std::string, StorageTypeCode>> projection) {
  arrow::FieldVector fields{arrow::field("_id", arrow::int64(), false)};
  for (const auto& [name, code] : projection) {
    std::shared_ptr<arrow::DataType> type;
    if (code == type_code::kBool) type = arrow::boolean();
    else if (is_float_code(code)) type = arrow::float64();
    else if (code == type_code::kUntyped || code == type_code::kString || code == type_code::kStringDict)
      type = arrow::utf8();
    else if (code == type_code::kBinary || code == type_code::kFloat32Vector || code == type_code::kFloat16Vector)
      type = arrow::binary();
    else if (code == type_code::kUInt64) type = arrow::uint64();
    else type = arrow::int64();
    fields.push_back(arrow::field(name, type, true));
  }
  arrow::ArrayVector arrays;
  for (const auto& f : fields) {
    auto empty = arrow::MakeEmptyArray(f->type());
    if (!empty.ok()) return arrow_invalid_data(empty.status());
    arrays.push_back(*empty);
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), 0, arrays);
  auto valid = batch->Validate();
  if (!valid.ok()) return arrow_invalid_data(valid);
  return batch;
}

}  // namespace zarn::storage

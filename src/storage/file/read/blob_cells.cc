#include "storage/file/read/blob_cells.h"

#include "storage/file/read/arrow_io.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/mmap_scan/column_scan.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

namespace {

bool bit_of(std::span<const uint8_t> bitmap, uint64_t row) {
  return row / 8 < bitmap.size() && ((bitmap[row / 8] >> (row % 8)) & 1) != 0;
}

// The Blob column's schema position and every column's storage code, or none
// when the schema has no Blob column of that name.
struct BlobColumn {
  size_t position = 0;
  std::vector<StorageTypeCode> codes;
};

std::optional<BlobColumn> find_blob_column(const OnDemandStorage& t, const std::string& name) {
  auto schema = t.read_schema();
  const std::optional<size_t> j = schema->column_index(name);
  if (!j || schema->columns[*j].second != type_code::kBlob) return std::nullopt;
  BlobColumn out{*j, {}};
  for (const auto& [column_name, code] : schema->columns) out.codes.push_back(code);
  return out;
}

// Rows are read from the file only when it has a footer and no row waits in
// memory; otherwise positions are those of the rows held in memory.
bool reads_stored_rows(const OnDemandStorage& t) { return t.footer_offset() != 0 && !has_in_memory_rows(t); }

// The null bit of the cell at a row position.
Result<bool> cell_is_null(OnDemandStorage& t, const BlobColumn& column, uint64_t row) {
  if (reads_stored_rows(t)) {
    ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
    // The map's locks are let go before the in-memory bitmaps are read.
    ZARN_ASSIGN_OR_RETURN(std::optional<bool> stored, [&]() -> Result<std::optional<bool>> {
      ZARN_ASSIGN_OR_RETURN(MappedTable mapped, MappedTable::lock_or_fail(t, "File not open for V4 blob null read"));
      if (!footer) return std::optional<bool>();
      return blob_null_in_row_groups(mapped.bytes(), footer->row_groups, row, column.codes, column.position);
    }());
    if (stored) return *stored;
  }
  auto bitmaps = t.read_null_bitmaps();
  return column.position < bitmaps->size() && bit_of((*bitmaps)[column.position], row);
}

}  // namespace

Result<std::optional<BlobBytes>> read_blob_cell(OnDemandStorage& t, const std::string& column, uint64_t id) {
  const std::optional<BlobColumn> blob_column = find_blob_column(t, column);
  if (!blob_column) return std::optional<BlobBytes>();
  const IdPosition at = contains_id(t, id);
  if (!at.live) return std::optional<BlobBytes>();
  ZARN_ASSIGN_OR_RETURN(bool null, cell_is_null(t, *blob_column, at.row));
  if (null) return std::optional<BlobBytes>();
  ZARN_ASSIGN_OR_RETURN(std::optional<OneRowColumns> row, read_rows_by_ids(t, id, std::vector<std::string>{column}));
  if (!row) return std::optional<BlobBytes>();
  const auto cell = row->find(column);
  if (cell == row->end()) return std::optional<BlobBytes>();
  return binary_cell_at(cell->second, 0);
}

Result<std::vector<std::optional<BlobBytes>>> read_blob_cells(OnDemandStorage& t, const std::string& column,
                                                             std::span<const uint64_t> ids) {
  std::vector<std::optional<BlobBytes>> out(ids.size());
  if (ids.empty()) return out;
  const std::optional<BlobColumn> blob_column = find_blob_column(t, column);
  if (!blob_column) return out;
  std::vector<IdPosition> at;
  at.reserve(ids.size());
  for (uint64_t id : ids) at.push_back(contains_id(t, id));

  if (reads_stored_rows(t)) {
    ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
    const std::optional<size_t> stored_position = footer ? footer->schema.column_index(column) : std::nullopt;
    if (stored_position) {
      const size_t positions[] = {*stored_position};
      ZARN_ASSIGN_OR_RETURN(MmapScan scan, mmap_scan_columns(t, positions, *footer));
      const ColumnData& cells = scan.columns[0];
      for (size_t i = 0; i < ids.size(); ++i) {
        if (at[i].live && !bit_of(scan.null_bitmaps[0], at[i].row)) out[i] = binary_cell_at(cells, at[i].row);
      }
      return out;
    }
  }

  // Rows held in memory: the positions index the in-memory column, as the
  // single-cell read takes them. A column without in-memory rows reads as
  // default (empty) cells.
  std::vector<bool> null(ids.size());
  {
    auto bitmaps = t.read_null_bitmaps();
    const std::span<const uint8_t> bitmap =
        blob_column->position < bitmaps->size() ? std::span<const uint8_t>((*bitmaps)[blob_column->position])
                                                : std::span<const uint8_t>();
    for (size_t i = 0; i < ids.size(); ++i) null[i] = bit_of(bitmap, at[i].row);
  }
  auto columns = t.read_columns();
  const ColumnData* cells = blob_column->position < columns->size() ? &(*columns)[blob_column->position] : nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!at[i].live || null[i]) continue;
    out[i] = cells && cells->len() > 0 ? binary_cell_at(*cells, at[i].row) : BlobBytes();
  }
  return out;
}

}  // namespace zarn::storage

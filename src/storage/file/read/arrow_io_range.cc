// Positional reads: column ranges over the stored rows and the pending-row
// log, and the null flags of one column.
#include <algorithm>

#include "storage/file/read/arrow_io.h"
#include "storage/file/mmap_scan/block_reads.h"
#include "storage/file/mmap_scan/column_scan.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/file/log/row_log.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

namespace {

using NameList = std::optional<std::vector<std::string>>;

// A schema column a range read returns.
struct RangeColumn {
  std::string name;
  size_t position = 0;
  StorageTypeCode code = 0;
};

// Appends n placeholder rows (false, 0, 0.0, empty text or bytes, code 0,
// zero vectors) so that every column of the result keeps one row count.
void pad_rows(ColumnData& column, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) column.push_null();
}

// Rows [from, from + count) of a column; rows past its end are placeholders.
ColumnData rows_of(const ColumnData& column, uint64_t from, uint64_t count) {
  if (from == 0 && column.len() == count) return column;
  std::vector<uint64_t> positions(count);
  for (uint64_t i = 0; i < count; ++i) positions[i] = from + i;
  return column.take(positions);
}

// The stored rows [first, first + count) of each column, read from the rows
// held in memory: a file whose rows were decoded whole keeps them there.
std::vector<ColumnData> stored_range_from_memory(const OnDemandStorage& t, const std::vector<RangeColumn>& cols,
                                                 uint64_t first, uint64_t count) {
  auto view = t.read_rows(row_field::kColumns);
  const auto& columns = view.columns();
  std::vector<ColumnData> out;
  for (const RangeColumn& c : cols) {
    const bool has_rows = c.position < columns.size() && columns[c.position].len() > 0;
    out.push_back(has_rows ? columns[c.position].slice(first, first + count)
                           : ColumnData::new_zeroed(c.code, count));
  }
  return out;
}

// The stored rows [first, first + count) of each column, decoded from the
// row groups with null cells reset to placeholders.
Result<std::vector<ColumnData>> stored_range_from_groups(OnDemandStorage& t, const std::vector<RangeColumn>& cols,
                                                         uint64_t first, uint64_t count) {
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return invalid_data("V4 footer missing");
  std::vector<size_t> positions;
  for (const RangeColumn& c : cols) positions.push_back(c.position);
  ZARN_ASSIGN_OR_RETURN(MmapScan scan, mmap_scan_columns(t, positions, *footer));
  std::vector<ColumnData> out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i >= scan.columns.size()) {
      out.push_back(ColumnData::new_empty(cols[i].code));
      continue;
    }
    ColumnData column = std::move(scan.columns[i]);
    if (i < scan.null_bitmaps.size() && !scan.null_bitmaps[i].empty())
      column.clear_masked_rows(scan.null_bitmaps[i]);
    const uint64_t end = std::min(column.len(), first + count);
    out.push_back(first >= end ? ColumnData::new_empty(cols[i].code) : column.slice(first, end));
  }
  return out;
}

// The stored rows [first, first + count) of each column, read from the
// per-column extents of a file located without a footer (no extents: no rows).
Result<std::vector<ColumnData>> stored_range_from_extents(OnDemandStorage& t, const std::vector<RangeColumn>& cols,
                                                          uint64_t first, uint64_t count) {
  auto file = t.read_file();
  if (!file->has_value()) return not_connected("File not open");
  auto slot = t.edit_mmap();
  auto locations = t.read_column_locations();
  std::vector<ColumnData> out;
  for (const RangeColumn& c : cols) {
    if (c.position >= locations->size()) {
      out.push_back(ColumnData::new_empty(c.code));
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(ColumnData part, read_variable_column_range(*slot, (*file)->fd(),
                                                                      (*locations)[c.position][0], c.code, first,
                                                                      count));
    out.push_back(std::move(part));
  }
  return out;
}

bool holds_in_memory_rows(const OnDemandStorage& t) {
  auto columns = t.read_columns();
  return std::any_of(columns->begin(), columns->end(), [](const ColumnData& c) { return c.len() > 0; });
}

}  // namespace

Result<std::unordered_map<std::string, ColumnData>> read_columns_range(OnDemandStorage& t, const NameList& names,
                                                                      uint64_t start, std::optional<uint64_t> limit) {
  ZARN_ASSIGN_OR_RETURN(std::optional<uint64_t> with_deleted, t.deleted_rows_summary());
  const uint64_t logged = delta_file_row_count(t.path());
  uint64_t stored;
  std::vector<std::string> order;
  std::vector<RangeColumn> cols;
  bool extents_empty;
  {
    auto schema = t.read_schema();
    auto locations = t.read_column_locations();
    auto header = t.read_header();
    stored = with_deleted ? *with_deleted : header->row_count;
    extents_empty = locations->empty();
    if (names) {
      // A name given twice is read once: the result holds one column per name.
      for (const std::string& name : *names)
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    } else {
      for (const auto& [name, code] : schema->columns) order.push_back(name);
    }
    for (const std::string& name : order)
      if (auto p = schema->column_index(name)) cols.push_back({name, *p, schema->columns[*p].second});
  }
  const uint64_t total = stored + logged;
  const uint64_t skip = std::min(start, total);
  const uint64_t n = std::min(total - skip, limit.value_or(total));
  std::unordered_map<std::string, ColumnData> result;
  if (n == 0) return result;

  // Without a list, the log's own columns follow the schema's.
  std::optional<PendingRows> log;
  if (!names && logged > 0) {
    if (auto loaded = load_delta_file(t.path()); loaded.ok() && *loaded) {
      log = std::move(**loaded);
      for (const auto& [name, column] : log->columns)
        if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
    }
  }

  const uint64_t first = std::min(stored, skip);
  const uint64_t stored_rows = skip < stored ? std::min(stored - skip, n) : 0;
  if (stored_rows > 0) {
    std::vector<ColumnData> parts;
    if (extents_empty && t.footer_offset() != 0 && holds_in_memory_rows(t)) {
      parts = stored_range_from_memory(t, cols, first, stored_rows);
    } else if (extents_empty && t.footer_offset() != 0) {
      ZARN_ASSIGN_OR_RETURN(parts, stored_range_from_groups(t, cols, first, stored_rows));
    } else {
      ZARN_ASSIGN_OR_RETURN(parts, stored_range_from_extents(t, cols, first, stored_rows));
    }
    for (size_t i = 0; i < cols.size(); ++i) result.insert_or_assign(cols[i].name, std::move(parts[i]));
  }

  if (logged == 0 || skip + n <= stored) return result;
  if (!log) {
    ZARN_ASSIGN_OR_RETURN(std::optional<PendingRows> loaded, load_delta_file(t.path()));
    if (!loaded) return result;
    log = std::move(*loaded);
  }
  const uint64_t log_first = skip >= stored ? skip - stored : 0;
  const uint64_t log_rows = std::min(logged - std::min(logged, log_first), n - stored_rows);
  for (const std::string& name : order) {
    ColumnData part;
    if (auto it = log->columns.find(name); it != log->columns.end()) {
      part = rows_of(it->second, log_first, log_rows);
    } else if (auto c = std::find_if(cols.begin(), cols.end(), [&](const RangeColumn& rc) { return rc.name == name; });
               c != cols.end()) {
      part = ColumnData::new_empty(c->code);
      pad_rows(part, log_rows);
    } else {
      continue;
    }
    auto existing = result.find(name);
    if (existing != result.end()) {
      existing->second.append(part);
    } else {
      ColumnData column = part.slice(0, 0);
      pad_rows(column, stored_rows);
      column.append(part);
      result.emplace(name, std::move(column));
    }
  }
  return result;
}

std::vector<uint8_t> read_null_flags(OnDemandStorage& t, std::string_view name, uint64_t start, uint64_t count) {
  std::vector<uint8_t> flags(count, 0);
  std::optional<size_t> position;
  {
    auto schema = t.read_schema();
    position = schema->column_index(name);
  }
  if (!position) return flags;

  {
    auto bitmaps = t.read_null_bitmaps();
    if (*position < bitmaps->size() && !(*bitmaps)[*position].empty()) {
      const std::vector<uint8_t>& bits = (*bitmaps)[*position];
      for (uint64_t i = 0; i < count; ++i) flags[i] = bit_at(bits, start + i);
      return flags;
    }
  }

  if (t.read_header()->footer_offset != 0) {
    auto footer = load_footer_cached(t);
    if (!footer.ok() || !*footer) return flags;
    auto mapped = MappedTable::lock(t);
    if (!mapped.ok() || !*mapped) return flags;
    const Bytes map = (*mapped)->bytes();
    const uint64_t end = start + std::min(count, UINT64_MAX - start);
    uint64_t group_start = 0;
    for (const RowGroupMeta& g : (*footer)->row_groups) {
      const uint64_t group_end = group_start + g.row_count;
      // Only groups that overlap the range are opened.
      if (group_end > start && group_start < end) {
        auto block = row_group_block(map, g);
        if (!block.ok()) break;
        auto body = open_group_body(*block, g);
        if (!body.ok()) break;
        const uint64_t from = std::max(start, group_start);
        const uint64_t to = std::min(end, group_end);
        bool found = false;
        auto held = for_each_body_column(
            *body, (*footer)->schema, [&](size_t p) { return p == *position; },
            [&](size_t, const ColumnSection& section) {
              found = true;
              for (uint64_t r = from; r < to; ++r) flags[r - start] = bit_at(section.null_bitmap, r - group_start);
              return ok_status();
            });
        // A body that ends before the column, or whose chunks cannot be
        // stepped over up to it, cannot tell: its rows count as null.
        if (!held.ok() || !found)
          std::fill(flags.begin() + static_cast<ptrdiff_t>(from - start),
                    flags.begin() + static_cast<ptrdiff_t>(to - start), uint8_t{1});
      }
      group_start = group_end;
      if (group_start >= end) break;
    }
    return flags;
  }

  auto file = t.read_file();
  if (!file->has_value()) return flags;
  ColumnLocation location;
  {
    auto locations = t.read_column_locations();
    if (*position >= locations->size() || (*locations)[*position][3] == 0) return flags;
    location = (*locations)[*position];
  }
  // A bitmap whose stated length the file cannot hold is not read.
  std::vector<uint8_t> bits;
  {
    auto slot = t.edit_mmap();
    auto bytes = mapped_bytes(*slot, (*file)->fd());
    if (!bytes.ok() || location[3] > bytes->size()) return flags;
    bits.resize(location[3]);
    if (!read_at(*slot, (*file)->fd(), bits.data(), bits.size(), location[2]).ok()) return flags;
  }
  for (uint64_t i = 0; i < count; ++i) flags[i] = bit_at(bits, start + i);
  return flags;
}

}  // namespace zarn::storage

/*
 * Finds one row by id in a fixed order of sources and lays the pending changes over it. merged_row
 * first drops ids with a pending delete, then asks memory, the row groups of the file and the
 * pending-row log, and stops at the first that has the row. The row is then brought to the current
 * schema, and only after that are pending cell updates written into it. Parsed logs are shared
 * between calls through a process-wide cache under a mutex; the other state belongs to the table
 * passed in.
 */
#include "python/bindings/row_reads.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "storage/backend.h"
#include "storage/on_demand/pending_log.h"
#include "storage/on_demand/pending_rows.h"
#include "storage/on_demand/byte_io.h"
#include "storage/on_demand/file_access.h"
#include "storage/on_demand/mmap_scan/mapped_view.h"
#include "storage/on_demand/row_group.h"

namespace zarn::python {

namespace {

// The rows of a pending-row log with an index by id, parsed once per size
// and modification time of the log, so that reading many rows of a long log
// parses it once.
struct ParsedLog {
  // Size and modification time of the log as they were before it was parsed.
  storage::LogStamp stamp;
  storage::PendingRows rows;
  // Row id to index in rows. When an id occurs more than once the last one counts: ids 5, 7, 5
  // give 5 at index 2.
  std::unordered_map<uint64_t, uint64_t> position;
};

// Guards the map only. The entries are const and held by shared_ptr, so a reader goes on using one
// after the lock is gone, even if the map has since replaced it.
std::mutex log_cache_mutex;
std::map<std::string, std::shared_ptr<const ParsedLog>>& log_cache() {
  // Allocated once and not destroyed, so a thread still reading at process exit does not meet a
  // destroyed map.
  static auto* cache = new std::map<std::string, std::shared_ptr<const ParsedLog>>();
  return *cache;
}

bool same_stamp(const storage::LogStamp& a, const storage::LogStamp& b) {
  return a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

Result<std::shared_ptr<const ParsedLog>> parsed_log(const std::string& table_path) {
  // The stamp must be read before the log is loaded. If the log grows in between, newer rows are
  // kept under the older stamp and the next call parses again; the other way round, old rows would
  // pass as current.
  auto stamp = storage::log_stamp(storage::delta_file_path(table_path));
  // No stamp gives a null pointer, not an error; log_row takes it as no row.
  if (!stamp) return std::shared_ptr<const ParsedLog>();
  {
    std::lock_guard lock(log_cache_mutex);
    auto it = log_cache().find(table_path);
    if (it != log_cache().end() && same_stamp(it->second->stamp, *stamp)) return it->second;
  }
  // Parsed outside the mutex, so a long log does not hold up readers of other tables. Two threads
  // may parse the same log at once; the one that stores last keeps its entry.
  ZARN_ASSIGN_OR_RETURN(auto rows, storage::load_delta_file(table_path));
  auto parsed = std::make_shared<ParsedLog>();
  parsed->stamp = *stamp;
  if (rows) parsed->rows = std::move(*rows);
  for (uint64_t p = 0; p < parsed->rows.ids.size(); ++p) parsed->position[parsed->rows.ids[p]] = p;
  std::lock_guard lock(log_cache_mutex);
  log_cache()[table_path] = parsed;
  return std::shared_ptr<const ParsedLog>(parsed);
}

// The row of the log, with the table's columns in table order.
Result<std::optional<storage::Row>> log_row(storage::OnDemandStorage& t, uint64_t id) {
  ZARN_ASSIGN_OR_RETURN(auto log, parsed_log(t.path));
  if (!log) return std::optional<storage::Row>();
  auto at = log->position.find(id);
  if (at == log->position.end()) return std::optional<storage::Row>();
  storage::Row row;
  row.emplace_back("_id", data::Value::int64(static_cast<int64_t>(id)));
  // A copy of the column list, so the schema is not held while the cells are converted.
  auto columns = t.schema.read()->columns;
  for (const auto& [name, code] : columns) {
    auto c = log->rows.columns.find(name);
    // The log has no such column, perhaps because it was added later: the row gets NULL and keeps
    // table order.
    if (c == log->rows.columns.end()) {
      row.emplace_back(name, data::Value());
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto value, storage::memory_cell_value(c->second, code, at->second, t.path));
    row.emplace_back(name, std::move(value));
  }
  return std::optional<storage::Row>(std::move(row));
}

// Lowest bit first: i = 10 reads bit 2 of byte 1. An index past the end of the bitmap counts as
// not set, so a short or empty bitmap means no deletes or no nulls there.
bool bit_set(const std::vector<uint8_t>& bits, uint64_t i) {
  return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1;
}

// A row held in the object's memory (the rows of an in-memory table, and
// rows not yet written to the file); none when the id is not held there.
Result<std::optional<storage::Row>> memory_row(const storage::OnDemandStorage& t, uint64_t id) {
  uint64_t p = 0;
  {
    auto ids = t.ids.read();
    auto deleted = t.deleted.read();
    // The binary search is a fast path for the ordered part of the ids, and its hit is checked for
    // equality and for a delete. Any failure leads to the scan from the end. With ids 1, 2, 3, 2
    // and index 1 deleted, the search for 2 lands on index 1, and the scan then finds the live
    // copy at index 3. An id that is absent costs a full scan.
    auto it = std::lower_bound(ids->begin(), ids->end(), id);
    if (it != ids->end() && *it == id && !bit_set(*deleted, static_cast<uint64_t>(it - ids->begin()))) {
      p = static_cast<uint64_t>(it - ids->begin());
    } else {
      // A replaced row is deleted in place and appended again with its id,
      // out of order at the end.
      auto last = std::find_if(ids->rbegin(), ids->rend(), [&](uint64_t x) { return x == id; });
      if (last == ids->rend()) return std::optional<storage::Row>();
      // Turns the reverse iterator into a forward index: a hit on the last of 4 ids gives 4 - 0 -
      // 1 = 3.
      p = static_cast<uint64_t>(ids->rend() - last - 1);
      if (bit_set(*deleted, p)) return std::optional<storage::Row>();
    }
  }
  auto schema = t.schema.read();
  auto columns = t.columns.read();
  auto nulls = t.null_bitmaps.read();
  // Ids loaded for the id index without their values are left to the file.
  bool held = columns->empty() || std::any_of(columns->begin(), columns->end(),
                                              [&](const storage::ColumnData& c) { return c.len() > p; });
  if (!held) return std::optional<storage::Row>();
  storage::Row row;
  row.emplace_back("_id", data::Value::int64(static_cast<int64_t>(id)));
  for (size_t c = 0; c < schema->columns.size(); ++c) {
    const auto& [name, code] = schema->columns[c];
    // A column beyond those held in memory is NULL, as is one whose null bit is set.
    if (c >= columns->size() || (c < nulls->size() && bit_set((*nulls)[c], p))) {
      row.emplace_back(name, data::Value());
      continue;
    }
    const auto& column = (*columns)[c];
    if (const auto* v = column.get_if<storage::ColumnData::FixedList>()) {
      // Four bytes per element. With dim 3 a cell is 12 bytes, so p = 2 takes bytes 24 to 35 and
      // needs at least 36 in data; a shorter buffer gives NULL instead of a read past its end.
      uint64_t width = uint64_t{v->dim} * 4;
      if (v->dim == 0 || (p + 1) * width > v->data.size()) {
        row.emplace_back(name, data::Value());
      } else {
        auto begin = v->data.begin() + static_cast<std::ptrdiff_t>(p * width);
        row.emplace_back(name, data::Value::fixed_list(data::Value::Bytes(begin, begin + static_cast<std::ptrdiff_t>(width))));
      }
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto value, storage::memory_cell_value(column, code, p, t.path));
    row.emplace_back(name, std::move(value));
  }
  return std::optional<storage::Row>(std::move(row));
}

bool is_float32_vector(storage::StorageTypeCode code) { return code == storage::type_code::kFloat32Vector; }

// Chooses the reader in merged_row: a single such column sends every file lookup of the table
// through the whole-group decode of stored_row.
bool has_float32_vectors(const storage::OnDemandStorage& t) {
  auto schema = t.schema.read();
  return std::any_of(schema->columns.begin(), schema->columns.end(),
                     [](const auto& c) { return is_float32_vector(c.second); });
}

// A stored row from its decoded row group, float32 vectors included (the
// one-cell readers and the point lookup give vectors as NULL).
Result<std::optional<storage::Row>> stored_row(storage::OnDemandStorage& t, uint64_t id) {
  ZARN_ASSIGN_OR_RETURN(auto footer, storage::load_v4_footer_cached(t));
  if (!footer) return std::optional<storage::Row>();
  auto file = t.file.read();
  if (!file->has_value()) return not_connected("File not open for point lookup");
  // Taken for writing because ensure_mmap is given the slot itself. It stays held to the end of
  // the function, as bytes points into the mapping while groups are decoded.
  auto slot = t.mmap.write();
  ZARN_ASSIGN_OR_RETURN(auto map, storage::ensure_mmap(*slot, (*file)->fd()));
  const auto bytes = map->bytes();
  const auto& columns = footer->schema.columns;
  for (const storage::RowGroupMeta& m : footer->row_groups) {
    // Filled by add_fits with offset + size. A group whose sum overflows or ends past the mapping
    // is skipped, so the subspan below stays in bounds.
    uint64_t end = 0;
    if (m.row_count == 0 || id < m.first_id || id > m.last_id || !storage::add_fits(m.offset, m.size, end) ||
        end > bytes.size()) {
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto group, storage::decode_row_group_block(bytes.subspan(m.offset, m.size), m.first_id,
                                                                      m.row_count, columns));
    auto at = std::find(group.ids.begin(), group.ids.end(), id);
    // The id range of a group may have gaps, and another group may cover the same id, so the
    // search goes on.
    if (at == group.ids.end()) continue;
    uint64_t k = static_cast<uint64_t>(at - group.ids.begin());
    // A deleted copy ends the search; later groups are not tried.
    if (bit_set(group.deleted, k)) return std::optional<storage::Row>();
    storage::Row row;
    row.emplace_back("_id", data::Value::int64(static_cast<int64_t>(id)));
    // Stops at the shorter of the two lists. Columns the group lacks are filled in by
    // complete_columns.
    for (size_t c = 0; c < columns.size() && c < group.columns.size(); ++c) {
      const auto& [name, code] = columns[c];
      const storage::ColumnData& column = group.columns[c];
      if (c < group.null_bitmaps.size() && bit_set(group.null_bitmaps[c], k)) {
        row.emplace_back(name, data::Value());
      } else if (const auto* v = column.get_if<storage::ColumnData::FixedList>()) {
        uint64_t width = uint64_t{v->dim} * 4;
        if (width == 0 || (k + 1) * width > v->data.size()) {
          row.emplace_back(name, data::Value());
        } else {
          auto begin = v->data.begin() + static_cast<std::ptrdiff_t>(k * width);
          row.emplace_back(name, data::Value::fixed_list(
                                     data::Value::Bytes(begin, begin + static_cast<std::ptrdiff_t>(width))));
        }
      } else {
        ZARN_ASSIGN_OR_RETURN(auto value, storage::memory_cell_value(column, code, k, t.path));
        row.emplace_back(name, std::move(value));
      }
    }
    return std::optional<storage::Row>(std::move(row));
  }
  return std::optional<storage::Row>();
}

// Rows stored before a column was added lack it: every schema column is
// given, in table order, NULL where the row has no value.
void complete_columns(const storage::OnDemandStorage& t, storage::Row& row) {
  // Needs a row that starts with "_id". Equal counts are taken to mean nothing is missing.
  // Otherwise the row is rebuilt by name, and a value whose name is not in the schema is dropped.
  auto schema = t.schema.read();
  if (row.size() == schema->columns.size() + 1) return;
  storage::Row full;
  full.reserve(schema->columns.size() + 1);
  full.push_back(std::move(row.front()));
  for (const auto& [name, code] : schema->columns) {
    // Starts after "_id", which has already been moved out. Values are moved too, so the old row
    // is of no use until it is replaced below.
    auto it = std::find_if(row.begin() + 1, row.end(), [&](const auto& e) { return e.first == name; });
    full.emplace_back(name, it == row.end() ? data::Value() : std::move(it->second));
  }
  row = std::move(full);
}

}  // namespace

Result<std::optional<storage::Row>> merged_row(storage::TableStorage& table, uint64_t id) {
  storage::OnDemandStorage& t = *table.on_demand;
  {
    // The inner scope gives the delta store back before the slower reads begin; it is taken again
    // for the updates.
    auto store = storage::delta_store_read(t);
    if (store->deleted().contains(id)) return std::optional<storage::Row>();
  }
  ZARN_ASSIGN_OR_RETURN(auto row, memory_row(t, id));
  if (!row && t.footer_offset.load() != 0) {
    if (has_float32_vectors(t)) {
      ZARN_ASSIGN_OR_RETURN(row, stored_row(t, id));
    } else {
      // One cell per column through the page cache; the whole-group decode
      // of point_lookup only where that reader does not apply.
      auto cells = storage::read_row_by_id(t, id);
      // A failure of this reader is not returned: the row stays empty and point_lookup decides,
      // and its error does reach the caller.
      if (cells.ok()) row = std::move(*cells);
      if (!row) {
        ZARN_ASSIGN_OR_RETURN(row, storage::point_lookup(t, id));
      }
    }
  }
  if (!row) {
    ZARN_ASSIGN_OR_RETURN(row, log_row(t, id));
  }
  if (!row) return row;
  // Must come before the updates: the loop below only changes columns already in the row, so an
  // update to a newly added column would be lost without its NULL slot.
  complete_columns(t, *row);
  auto store = storage::delta_store_read(t);
  auto updates = store->updates().find(id);
  if (updates != store->updates().end()) {
    for (auto& [name, value] : *row) {
      auto u = updates->second.find(name);
      if (u != updates->second.end()) value = u->second.value;
    }
  }
  return row;
}

}  // namespace zarn::python

#include "storage/api/row_lookup.h"

#include "common/registry.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "storage/table/table_storage.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/row_log_append.h"
#include "storage/file/format/value_conversion.h"
#include "storage/file/mmap_scan/unwritten_count.h"

namespace zarn::storage {

namespace {

// The rows of a pending-row log with an index by id, parsed once per size
// and modification time of the log, so that reading many rows of a long log
// parses it once.
struct ParsedLog {
  LogStamp stamp;
  PendingRows rows;
  std::unordered_map<uint64_t, uint64_t> position;
};

std::mutex log_cache_mutex;
std::map<std::string, std::shared_ptr<const ParsedLog>>& log_cache() {
  static Lazy<std::map<std::string, std::shared_ptr<const ParsedLog>>> cache;
  return *cache;
}


Result<std::shared_ptr<const ParsedLog>> parsed_log(const std::string& table_path) {
  auto stamp = log_stamp(delta_file_path(table_path));
  if (!stamp) return std::shared_ptr<const ParsedLog>();
  {
    std::lock_guard lock(log_cache_mutex);
    auto it = log_cache().find(table_path);
    if (it != log_cache().end() && it->second->stamp == *stamp) return it->second;
  }
  ZARN_ASSIGN_OR_RETURN(auto rows, load_delta_file(table_path));
  auto parsed = std::make_shared<ParsedLog>();
  parsed->stamp = *stamp;
  if (rows) parsed->rows = std::move(*rows);
  for (uint64_t p = 0; p < parsed->rows.ids.size(); ++p) parsed->position[parsed->rows.ids[p]] = p;
  std::lock_guard lock(log_cache_mutex);
  log_cache()[table_path] = parsed;
  return std::shared_ptr<const ParsedLog>(parsed);
}

// The row of the log, with the table's columns in table order.
Result<std::optional<Row>> log_row(OnDemandStorage& t, uint64_t id) {
  ZARN_ASSIGN_OR_RETURN(auto log, parsed_log(t.path()));
  if (!log) return std::optional<Row>();
  auto at = log->position.find(id);
  if (at == log->position.end()) return std::optional<Row>();
  Row row;
  row.emplace_back("_id", data::Value::int64(static_cast<int64_t>(id)));
  auto columns = t.read_schema()->columns;
  for (const auto& [name, code] : columns) {
    auto c = log->rows.columns.find(name);
    if (c == log->rows.columns.end()) {
      row.emplace_back(name, data::Value());
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto value, memory_cell_value(c->second, code, at->second, t.path()));
    row.emplace_back(name, std::move(value));
  }
  return std::optional<Row>(std::move(row));
}

bool bit_set(const std::vector<uint8_t>& bits, uint64_t i) {
  return i / 8 < bits.size() && (bits[i / 8] >> (i % 8)) & 1;
}

// A row held in the object's memory (the rows of an in-memory table, and
// rows not yet written to the file); none when the id is not held there.
Result<std::optional<Row>> memory_row(const OnDemandStorage& t, uint64_t id) {
  uint64_t p = 0;
  {
    auto view = t.read_rows(row_field::kIds | row_field::kDeleted);
    const auto& ids = view.ids();
    const auto& deleted = view.deleted();
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it != ids.end() && *it == id && !bit_set(deleted, static_cast<uint64_t>(it - ids.begin()))) {
      p = static_cast<uint64_t>(it - ids.begin());
    } else {
      // A replaced row is deleted in place and appended again with its id,
      // out of order at the end.
      auto last = std::find_if(ids.rbegin(), ids.rend(), [&](uint64_t x) { return x == id; });
      if (last == ids.rend()) return std::optional<Row>();
      p = static_cast<uint64_t>(ids.rend() - last - 1);
      if (bit_set(deleted, p)) return std::optional<Row>();
    }
  }
  namespace field = row_field;
  auto view = t.read_rows(field::kSchema | field::kColumns | field::kNullBitmaps);
  const auto& schema = view.schema();
  const auto& columns = view.columns();
  const auto& nulls = view.null_bitmaps();
  // Ids loaded for the id index without their values are left to the file.
  bool held = columns.empty() || std::any_of(columns.begin(), columns.end(),
                                              [&](const ColumnData& c) { return c.len() > p; });
  if (!held) return std::optional<Row>();
  Row row;
  row.emplace_back("_id", data::Value::int64(static_cast<int64_t>(id)));
  for (size_t c = 0; c < schema.columns.size(); ++c) {
    const auto& [name, code] = schema.columns[c];
    if (c >= columns.size() || (c < nulls.size() && bit_set(nulls[c], p))) {
      row.emplace_back(name, data::Value());
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(auto value, memory_cell_value(columns[c], code, p, t.path()));
    row.emplace_back(name, std::move(value));
  }
  return std::optional<Row>(std::move(row));
}

// Rows stored before a column was added lack it: every schema column is
// given, in table order, NULL where the row has no value.
void complete_columns(const OnDemandStorage& t, Row& row) {
  auto schema = t.read_schema();
  if (row.size() == schema->columns.size() + 1) return;
  Row full;
  full.reserve(schema->columns.size() + 1);
  full.push_back(std::move(row.front()));
  for (const auto& [name, code] : schema->columns) {
    auto it = std::find_if(row.begin() + 1, row.end(), [&](const auto& e) { return e.first == name; });
    full.emplace_back(name, it == row.end() ? data::Value() : std::move(it->second));
  }
  row = std::move(full);
}

Result<std::optional<Row>> merged_row_once(TableStorage& table, uint64_t id) {
  OnDemandStorage& t = table.file_object();
  {
    auto store = delta_store_read(t);
    if (store->deleted().contains(id)) return std::optional<Row>();
  }
  ZARN_ASSIGN_OR_RETURN(auto row, memory_row(t, id));
  if (!row && t.footer_offset() != 0) {
    ZARN_ASSIGN_OR_RETURN(row, read_stored_row(t, id));
  }
  if (!row) {
    ZARN_ASSIGN_OR_RETURN(row, log_row(t, id));
  }
  if (!row) return row;
  complete_columns(t, *row);
  auto store = delta_store_read(t);
  auto updates = store->updates().find(id);
  if (updates != store->updates().end()) {
    auto schema = t.read_schema();
    for (auto& [name, value] : *row) {
      auto u = updates->second.find(name);
      if (u == updates->second.end()) continue;
      auto position = schema->column_index(name);
      value = position ? stored_cell_value(u->second.value, schema->columns[*position].second) : u->second.value;
    }
  }
  return row;
}

}  // namespace

Result<std::optional<Row>> merged_row(TableStorage& table, uint64_t id) {
  // Memory, the file and the log are looked at in turn: a save moving rows
  // between them meanwhile sends the read round again.
  return table.file_object().row_moves.read_stable([&] { return merged_row_once(table, id); });
}

bool file_alone_holds_rows(const std::filesystem::path& path, TableStorage& table) {
  return !table.has_pending_writes() && pending_row_count(table.file_object()) == 0 &&
         !has_delta_file(path.string());
}

}  // namespace zarn::storage

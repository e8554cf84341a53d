#include "storage/table/table_storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "storage/durability/change_counter.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/read/column_nulls.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/row_log_fold.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/save_flush.h"
#include "storage/file/write/whole_decode.h"
#include "storage/table/result_caches.h"
#include "storage/table/table_flush.h"
#include "storage/file/io/table_names.h"

namespace zarn::storage {

namespace {

ColumnTypes typed_columns(const ColumnCodes& codes) {
  ColumnTypes out;
  out.reserve(codes.size());
  for (const auto& [name, code] : codes) out.emplace_back(name, data_type_of_code(code));
  return out;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Live rows of the header plus the rows waiting in the pending-row log.
uint64_t header_and_log_rows(const OnDemandStorage& t) {
  return t.read_header()->row_count + delta_file_row_count(t.path());
}

std::shared_ptr<TableStorage> with_header_rows(std::shared_ptr<OnDemandStorage> t) {
  const uint64_t rows = header_and_log_rows(*t);
  return new_table_storage(std::move(t), rows);
}

// Whether persisting writes the table anew from the rows held in memory:
// memory holds every row, or the file holds no live row.
bool persist_writes_from_memory(OnDemandStorage& t) {
  if (t.fully_loaded(std::memory_order_acquire)) return true;
  auto footer = load_footer_cached(t);
  if (!footer.ok() || !*footer) return true;
  return std::all_of((*footer)->row_groups.begin(), (*footer)->row_groups.end(),
                     [](const RowGroupMeta& g) { return g.row_count == g.deleted_count; });
}

// A table without rows gets one empty buffer and null bitmap per column, so
// that appends line up with the schema; a table with rows is decoded whole.
Status bring_rows_into_memory(OnDemandStorage& t) {
  if (t.read_header()->row_count != 0) return read_file_into_memory(t);
  auto schema = t.read_schema();
  auto held = t.write_rows(row_field::kColumns | row_field::kNullBitmaps);
  auto& columns = held.columns();
  auto& bitmaps = held.null_bitmaps();
  if (!schema->columns.empty()) {
    columns = empty_column_buffers(schema->columns);
    bitmaps.assign(schema->columns.size(), {});
  }
  return ok_status();
}

// Gives the new column a buffer of NULL cells as long as the rows held in
// memory: every row of a table held whole, or only the rows not yet in the
// file.
void append_null_column(OnDemandStorage& t, std::string_view name, StorageTypeCode code, bool whole) {
  // The order every reader of the in-memory rows takes: schema, ids, buffers.
  auto schema_held = t.write_rows(row_field::kSchema);
  auto& schema = schema_held.schema();
  const uint64_t held = t.held_row_count();
  const uint64_t rows = whole ? std::max<uint64_t>(t.read_header()->row_count, held) : held;
  auto buffers_held = t.write_rows(row_field::kColumns | row_field::kNullBitmaps);
  auto& columns = buffers_held.columns();
  auto& bitmaps = buffers_held.null_bitmaps();
  const size_t index = schema.add_column(name, code);
  const bool any_held = std::any_of(columns.begin(), columns.end(), [](const ColumnData& c) { return c.len() > 0; });
  if (whole || any_held) {
    // Every buffer up to the new one gets rows of its own column's kind.
    bitmaps.resize(columns.size());
    while (index >= columns.size()) {
      columns.push_back(ColumnData::new_zeroed(schema.columns[columns.size()].second, rows));
      std::vector<uint8_t> nulls((rows + 7) / 8, 0xFF);
      if (rows % 8 != 0) nulls.back() = static_cast<uint8_t>((1u << (rows % 8)) - 1);
      bitmaps.push_back(std::move(nulls));
    }
  }
  t.edit_header()->column_count = static_cast<uint32_t>(schema.columns.size());
}

}  // namespace

TableStorage::TableStorage(std::shared_ptr<OnDemandStorage> table, uint64_t rows)
    : path_(table->path()),
      on_demand_(std::move(table)),
      // Ranked above every lock of the table file object.
      columns_(LockRank{20}),
      row_count_(LockRank{21}),
      needs_save_(LockRank{22}),
      string_value_cache_(LockRank{24}) {
  columns_.set(typed_columns(on_demand_->read_schema()->columns));
  row_count_.set(rows);
  open_epoch_.store(table_epoch(path_), std::memory_order_release);
}

Status TableStorage::save() {
  OnDemandStorage& t = *on_demand_;
  ZARN_ASSIGN_OR_RETURN(bool logged, save_pending_rows_to_log(t, pending_row_count(t)));
  if (logged) {
    clear_storage_caches(*this);
  } else if (delta_file_row_count(path_) > 0 && t.has_pending_delta_store() && persist_writes_from_memory(t)) {
    // The whole-file write from memory would drop the pending deletes and
    // updates of rows that wait in the pending-row log: the log's rows join
    // the rows in memory first, and all of them are written with the store.
    ZARN_TRY(merge_delta_file(t));
  } else {
    ZARN_TRY(persist(t));
  }
  // Soft deletes and cell updates wait in the store, which the log path of
  // the rows does not write.
  if (t.read_delta_store()->dirty()) ZARN_TRY(save_delta_store(t));
  ZARN_TRY(compact_when_mostly_dead(*this));
  mark_clean();
  return ok_status();
}

Status TableStorage::flush() { return sync_marked_files(*on_demand_); }

ColumnTypes TableStorage::column_schema() const { return columns_.snapshot(); }

void TableStorage::add_missing_columns(ColumnTypes given) {
  auto list = columns_.write();
  for (auto& column : given) {
    auto same = [&](const auto& c) { return c.first == column.first; };
    if (std::none_of(list->begin(), list->end(), same)) list->push_back(std::move(column));
  }
}

void TableStorage::rename_listed_column(std::string_view old_name, std::string_view new_name) {
  auto list = columns_.write();
  for (auto& c : *list)
    if (c.first == old_name) c.first = std::string(new_name);
}

void TableStorage::drop_listed_column(std::string_view name) {
  auto list = columns_.write();
  auto it = std::find_if(list->begin(), list->end(), [&](const auto& c) { return c.first == name; });
  if (it != list->end()) list->erase(it);
}

std::vector<std::string> TableStorage::column_names_with_id() const {
  auto cols = columns_.read();
  std::vector<std::string> names{"_id"};
  names.reserve(cols->size() + 1);
  for (const auto& entry : *cols) names.push_back(entry.first);
  return names;
}

std::optional<DataType> TableStorage::has_column(std::string_view name) const {
  auto cols = columns_.read();
  for (const auto& [n, type] : *cols)
    if (n == name) return type;
  return std::nullopt;
}

bool TableStorage::buffer_is_empty() const {
  if (on_demand_->footer_offset() == 0) return false;
  return !on_demand_->holds_rows_in_memory();
}

uint64_t TableStorage::active_row_count() const {
  const uint64_t total = on_demand_->active_count() + delta_file_row_count(path_);
  const uint64_t deleted = on_demand_->read_delta_store()->deleted().size();
  return total > deleted ? total - deleted : 0;
}

bool TableStorage::has_pending_writes() const {
  auto store = on_demand_->read_delta_store();
  return !store->deleted().empty() || !store->updates().empty();
}

bool TableStorage::has_pending_deletes() const { return !on_demand_->read_delta_store()->deleted().empty(); }

bool TableStorage::column_has_pending_updates(std::string_view name) const {
  return on_demand_->read_delta_store()->has_updates_for_column(name);
}

bool TableStorage::column_has_nulls_cached(std::string_view name) {
  auto answers = derived_parts(path_)->get<ColumnAnswers>();
  if (auto known = answers->lookup(ColumnAnswer::HasNulls, name)) return *known;
  const bool answer = column_has_nulls(*on_demand_, name);
  answers->store(ColumnAnswer::HasNulls, name, answer);
  return answer;
}

Status TableStorage::add_column(std::string_view name, DataType type) {
  ZARN_TRY(check_column_name(name));
  if (has_column(name)) return already_exists("Column '{}' already exists", name);
  const StorageTypeCode code = declared_column_code(type);
  OnDemandStorage& t = *on_demand_;
  const bool stored_only = t.read_header()->version == kFormatVersion && t.footer_offset() != 0 &&
                           !t.fully_loaded(std::memory_order_acquire);
  if (stored_only) {
    // Stored rows stay in the file, where reads of rows written before the
    // column give NULL; rows waiting in memory get NULL cells.
    append_null_column(t, name, code, /*whole=*/false);
  } else {
    // Rows already held whole are not decoded again: that would drop the
    // rows appended since.
    if (!t.is_memory() && !t.fully_loaded(std::memory_order_acquire)) ZARN_TRY(read_file_into_memory(t));
    append_null_column(t, name, code, /*whole=*/true);
  }
  columns_.write()->emplace_back(std::string(name), type);
  clear_storage_caches(*this);
  mark_dirty();
  return ok_status();
}

// ---- construction -------------------------------------------------------------

std::shared_ptr<TableStorage> new_table_storage(std::shared_ptr<OnDemandStorage> on_demand, uint64_t row_count) {
  return std::make_shared<TableStorage>(std::move(on_demand), row_count);
}

Result<std::shared_ptr<TableStorage>> open_table_storage(const std::string& path, Durability durability) {
  ZARN_ASSIGN_OR_RETURN(auto t, OnDemandStorage::open(path, durability));
  return with_header_rows(std::move(t));
}

Result<std::shared_ptr<TableStorage>> open_table_storage_from_fd(const std::string& path, OpenFile file) {
  ZARN_ASSIGN_OR_RETURN(auto t, OnDemandStorage::open_from_file(path, Durability::Fast, std::move(file)));
  return with_header_rows(std::move(t));
}

Result<std::shared_ptr<TableStorage>> open_table_storage_create_missing(const std::string& path) {
  ZARN_ASSIGN_OR_RETURN(auto t, OnDemandStorage::open_or_create(path, Durability::Fast));
  return with_header_rows(std::move(t));
}

Result<std::shared_ptr<TableStorage>> open_or_create_table_storage(const std::string& path, Durability durability) {
  if (!path_exists(path)) {
    ZARN_ASSIGN_OR_RETURN(auto t, OnDemandStorage::create(path, TableSchema{}, durability));
    return with_header_rows(std::move(t));
  }
  ZARN_ASSIGN_OR_RETURN(auto t, OnDemandStorage::open(path, durability));
  ZARN_TRY(bring_rows_into_memory(*t));
  return with_header_rows(std::move(t));
}

Result<std::shared_ptr<TableStorage>> create_table_storage(const std::string& path, Durability durability,
                                                          const ColumnCodes& columns) {
  TableSchema schema;
  for (const auto& [name, code] : columns) schema.add_column(name, code);
  ZARN_ASSIGN_OR_RETURN(auto t, OnDemandStorage::create(path, schema, durability));
  return new_table_storage(std::move(t), 0);
}

// ---- caches -------------------------------------------------------------------

std::shared_ptr<const StringValueIndex> TableStorage::cached_string_index(const std::string& column) const {
  auto cache = string_value_cache_.read();
  auto it = cache->find(column);
  return it == cache->end() ? nullptr : it->second;
}

std::shared_ptr<const StringValueIndex> TableStorage::keep_string_index(const std::string& column,
                                                                        std::shared_ptr<const StringValueIndex> index) {
  auto cache = string_value_cache_.write();
  return cache->try_emplace(column, std::move(index)).first->second;
}

void TableStorage::forget_string_index(const std::string& column,
                                       const std::shared_ptr<const StringValueIndex>& index) {
  auto cache = string_value_cache_.write();
  const auto kept = cache->find(column);
  if (kept != cache->end() && kept->second == index) cache->erase(kept);
}

void clear_storage_caches(TableStorage& storage) {
  storage.clear_column_caches();
  table_state(storage.path())->moved();
}

}  // namespace zarn::storage

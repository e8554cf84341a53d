#include "storage/engine/table_changes.h"

#include "common/registry.h"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/durability/path_registry.h"
#include "storage/engine/column_rename.h"
#include "storage/engine/open_table_cache.h"
#include "storage/file/delete/soft_deletes.h"
#include "storage/file/format/field_value.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/log/row_log.h"
#include "storage/file/write/row_log_fold.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/write/cell_fold.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/file/write/column_drop.h"
#include "storage/file/write/persist.h"
#include "storage/file/write/replace_rows.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/in_place_updates.h"
#include "storage/index/index_catalog.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_stale_marker.h"
#include "storage/index/index_manager.h"
#include "storage/index/index_rows.h"
#include "storage/table/row_id_reads.h"
#include "storage/table/table_writes.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_deletes.h"
#include "common/format.h"
#include "storage/file/io/table_names.h"
#include "storage/file/format/value_conversion.h"

namespace zarn::storage {

namespace {

// Writes the pending deletes and cell updates of a file table (its rows stay
// where they are).
Status save_pending_cells(TableStorage& s) {
  OnDemandStorage& t = s.file_object();
  if (is_memory_table(s) || !delta_store_read(t)->dirty()) return ok_status();
  return save_delta_store(t);
}

// A kind without a field (a JSON value, a list, an unsigned integer above
// 2^63) is refused: its text must never stand in for it.
Result<FieldValue> field_of(const data::Value& v, const std::string& column) {
  using K = data::ValueKind;
  auto text = [](const data::Value::Bytes& b) { return std::string(b.begin(), b.end()); };
  switch (v.kind()) {
    case K::Null: return FieldValue::null();
    case K::Bool: return FieldValue::boolean(v.as_bool());
    case K::Int8: return FieldValue::integer(v.as_int8());
    case K::Int16: return FieldValue::integer(v.as_int16());
    case K::UInt8: return FieldValue::integer(v.as_uint8());
    case K::UInt16: return FieldValue::integer(v.as_uint16());
    case K::UInt32: return FieldValue::integer(v.as_uint32());
    case K::Int32: return FieldValue::integer(v.as_int32());
    case K::Int64: return FieldValue::integer(v.as_int64());
    case K::Timestamp: return FieldValue::integer(v.as_timestamp());
    case K::Date: return FieldValue::integer(v.as_date());
    case K::Float32: return FieldValue::real(v.as_float32());
    case K::Float64: return FieldValue::real(v.as_float64());
    case K::String: return FieldValue::string(v.as_string());
    case K::Binary: return FieldValue::binary(text(v.as_bytes()));
    case K::Blob: return FieldValue::blob(text(v.as_bytes()));
    case K::FixedList: return FieldValue::vector(text(v.as_bytes()));
    default:
      return invalid_input("Cannot replace column '{}' with a {} value", excerpt(column), value_kind_label(v));
  }
}

// The rows stay in the file: the change is a new footer or a rewrite.
bool rows_stay_in_file(TableStorage& s) {
  const OnDemandStorage& t = s.file_object();
  return !is_memory_table(s) && t.footer_offset() != 0 && !t.fully_loaded();
}

// After a rewrite of the file by the object: the object now holds what the
// file holds, so nothing unwritten may keep it as its table's owner past
// other processes' changes; caches name old positions.
void note_rewrite(TableStorage& s) {
  s.mark_clean();
  clear_storage_caches(s);
  note_table_write(s.file_object().path());
}

// The numeric update written into the file's row groups when it can be
// (storage/engine/in_place_updates.h); none when it cannot, nothing written.
std::optional<Result<std::vector<int>>> numeric_cells_in_place(TableStorage& table, std::span<const int64_t> ids,
                                                               const std::string& column, StorageTypeCode code,
                                                               std::span<const data::Value> values) {
  InPlaceColumn cells{column, {}};
  std::vector<uint64_t> live;
  for (size_t i = 0; i < ids.size() && i < values.size(); ++i) {
    if (ids[i] < 0) continue;
    const auto bits = in_place_bits(values[i], code);
    if (!bits) return std::nullopt;
    live.push_back(static_cast<uint64_t>(ids[i]));
    cells.bits.push_back(*bits);
  }
  FastPath<std::vector<uint64_t>> done = write_cells_in_place(table, live, std::span(&cells, 1));
  if (done.is_error()) return Result<std::vector<int>>(std::move(done).error());
  if (!done.applicable()) return std::nullopt;
  std::vector<int> answers;
  size_t at = 0;
  for (size_t i = 0; i < ids.size() && i < values.size(); ++i) answers.push_back(ids[i] < 0 ? 0 : int(done.value()[at++]));
  return answers;
}

// The indexed values of the live rows among `ids`, as the changes an index
// must follow (no values after: the caller fills them in, or the rows go).
// Empty when the table has no index.
Result<std::vector<ChangedRow>> indexed_rows_before(TableStorage& table, std::span<const uint64_t> ids) {
  std::vector<ChangedRow> rows;
  const std::filesystem::path path(table.file_object().path());
  if (ids.empty() || !table_has_indexes(path)) return rows;
  std::vector<std::string> names{"_id"};
  const std::vector<std::string> columns = indexed_columns(path);
  names.insert(names.end(), columns.begin(), columns.end());
  for (uint64_t id : ids) {
    ZARN_ASSIGN_OR_RETURN(OneRowBatch row, read_row_projected_by_id(table, id, names));
    if (!row) continue;
    ZARN_TRY(visit_batch_rows(**row, columns, [&](uint64_t row_id, const RowValues& values) {
      rows.push_back(ChangedRow{row_id, values, std::nullopt});
      return ok_status();
    }));
  }
  return rows;
}

}  // namespace

namespace {
// The paths this thread holds through lock_table_for_write.
thread_local std::vector<std::string> t_write_holds;
}  // namespace

TableWriteHold::TableWriteHold(TableWriteHold&& other) noexcept
    : queue(std::move(other.queue)), file(std::move(other.file)), held_key(std::exchange(other.held_key, {})) {}

TableWriteHold& TableWriteHold::operator=(TableWriteHold&& other) noexcept {
  if (this != &other) {
    release();
    queue = std::move(other.queue);
    file = std::move(other.file);
    held_key = std::exchange(other.held_key, {});
  }
  return *this;
}

TableWriteHold::~TableWriteHold() { release(); }

void TableWriteHold::release() {
  if (!held_key.empty()) {
    auto it = std::find(t_write_holds.begin(), t_write_holds.end(), held_key);
    if (it != t_write_holds.end()) t_write_holds.erase(it);
    held_key.clear();
  }
  file.reset();
  if (queue.owns_lock()) queue.unlock();
}

Result<TableWriteHold> lock_table_for_write(const std::filesystem::path& path) {
  static Lazy<PathRegistry<std::mutex>> queues;
  std::string key = path_key(path);
  TableWriteHold hold;
  if (std::find(t_write_holds.begin(), t_write_holds.end(), key) != t_write_holds.end()) return hold;
  hold.queue = std::unique_lock(queues->get(key));
  ZARN_ASSIGN_OR_RETURN(TableFileLock file, lock_table_file(path, /*exclusive=*/true));
  hold.file.emplace(std::move(file));
  t_write_holds.push_back(key);
  hold.held_key = std::move(key);
  return hold;
}

bool is_memory_table(const TableStorage& table) {
  return table.file_object().is_memory() || is_memory_table_path(table.file_object().path());
}

Status save_table(TableStorage& table) {
  if (is_memory_table(table)) {
    table.mark_clean();
    return ok_status();
  }
  return table.save();
}

Status save_kept_table(TableStorage& table) {
  // Another process may have written the table since this object read it;
  // saving the object as it stands would write over those rows.
  if (!is_memory_table(table)) ZARN_TRY(refresh_kept_table(table));
  return save_table(table);
}

Status fold_pending(TableStorage& table) {
  const bool pending = has_delta_file(table.file_object().path()) || !delta_store_read(table.file_object())->empty();
  if (!pending || is_memory_table(table)) return ok_status();
  return flush_delta_log(table);
}

Status fold_row_log(TableStorage& table) {
  OnDemandStorage& t = table.file_object();
  if (is_memory_table(table) || !has_delta_file(t.path())) return ok_status();
  ZARN_TRY(fold_log_into_row_groups(t));
  table.mark_clean();
  // Cached answers may name rows where they no longer are.
  clear_storage_caches(table);
  return ok_status();
}

namespace {

// Deletes the ids of rows stored in the table file's row groups in their
// deletion vectors, in place, and answers how many; the ids that name no
// row of a row group are left in `ids`. Nothing happens (0) when the rows
// live in memory (a save writes them whole) or the file cannot take the
// deletes in place; every id then stays.
Result<uint64_t> delete_stored_rows(TableStorage& table, std::vector<uint64_t>& ids) {
  OnDemandStorage& t = table.file_object();
  if (ids.empty() || is_memory_table(table) || t.rows_live_in_memory()) return uint64_t{0};
  const bool unsaved_before = table.is_dirty();
  std::vector<uint64_t> outside;
  FastPath<uint64_t> in_file = delete_ids_on_disk(table, ids, &outside);
  if (in_file.is_error()) return std::move(in_file).error();
  if (!in_file.applicable()) return uint64_t{0};
  // The file holds these deletes; what else the object held unsaved still is.
  table.set_dirty(unsaved_before);
  ids = std::move(outside);
  return in_file.value();
}

}  // namespace

Status fold_pending_deletes(TableStorage& table) {
  OnDemandStorage& t = table.file_object();
  if (is_memory_table(table)) return ok_status();
  std::vector<uint64_t> ids = delta_store_read(t)->deleted().ids();
  if (ids.empty()) return ok_status();
  const std::vector<uint64_t> marked = ids;  // ascending, each once
  ZARN_TRY(delete_stored_rows(table, ids));
  if (!ids.empty()) {
    // What the file cannot take in place (compressed blocks) goes in with
    // the groups holding those rows written again.
    const bool unsaved_before = table.is_dirty();
    FastPath<std::vector<uint64_t>> rewritten = write_pending_deletes_into_groups(t, ids);
    if (rewritten.is_error()) return std::move(rewritten).error();
    if (rewritten.applicable() && !rewritten.value().empty()) {
      std::vector<uint64_t> rest;
      std::set_difference(ids.begin(), ids.end(), rewritten.value().begin(), rewritten.value().end(),
                          std::back_inserter(rest));
      ids = std::move(rest);
      table.set_dirty(unsaved_before);
      note_table_write(t.path());
    }
  }
  if (ids.size() == marked.size()) return ok_status();
  // The file's vectors now hold these deletes (written, and synced unless
  // durability is "fast", before the marks leave the store).
  std::vector<uint64_t> moved;
  std::set_difference(marked.begin(), marked.end(), ids.begin(), ids.end(), std::back_inserter(moved));
  bool emptied = false;
  {
    auto store = t.edit_delta_store();
    store->restore_rows(moved);
    emptied = store->empty();
  }
  clear_storage_caches(table);
  return emptied ? clear_delta_store(t) : save_delta_store(t);
}

namespace {

// Drops from the store the records the table file now holds. A row's
// records go together (the store forgets a row's cells only with a delete
// mark, which is taken back at once); those of its cells the file did not
// take are recorded again.
void drop_written_cells(DeltaStore& store, const DeltaStore::Updates& written) {
  std::vector<uint64_t> rows;
  std::vector<DeltaRecord> kept;
  for (const auto& [row_id, cells] : written) {
    auto held = store.updates().find(row_id);
    if (held == store.updates().end() || store.deleted().contains(row_id)) continue;
    rows.push_back(row_id);
    for (const auto& [name, record] : held->second)
      if (!cells.contains(name)) kept.push_back(record);
  }
  store.delete_rows(rows);
  store.restore_rows(rows);
  // In their first order, so that each keeps its place among the others.
  std::sort(kept.begin(), kept.end(), [](const DeltaRecord& a, const DeltaRecord& b) { return a.seq < b.seq; });
  for (const DeltaRecord& r : kept) store.put(r.row_id, r.column_name, r.value);
}

}  // namespace

Status fold_pending_cells(TableStorage& table) {
  OnDemandStorage& t = table.file_object();
  if (is_memory_table(table) || delta_store_read(t)->updates().empty()) return ok_status();
  const bool unsaved_before = table.is_dirty();
  FastPath<DeltaStore::Updates> written = write_pending_cells_into_groups(t);
  if (written.is_error()) return std::move(written).error();
  if (!written.applicable() || written.value().empty()) return ok_status();
  // The file holds these values (written, and synced unless durability is
  // "fast", before they leave the store).
  bool emptied = false;
  {
    auto store = t.edit_delta_store();
    drop_written_cells(*store, written.value());
    emptied = store->empty();
  }
  table.set_dirty(unsaved_before);
  clear_storage_caches(table);
  note_table_write(t.path());
  return emptied ? clear_delta_store(t) : save_delta_store(t);
}

Result<uint64_t> delete_table_rows(TableStorage& table, std::span<const int64_t> ids) {
  OnDemandStorage& t = table.file_object();
  // The indexes lose the deleted rows' keys, so that a unique index takes
  // them again and no lookup finds the rows.
  std::vector<uint64_t> live;
  for (int64_t raw : ids)
    if (raw >= 0) live.push_back(static_cast<uint64_t>(raw));
  ZARN_ASSIGN_OR_RETURN(IndexedWrite marker, IndexedWrite::begin(t.path()));
  ZARN_ASSIGN_OR_RETURN(std::vector<ChangedRow> unindexed, indexed_rows_before(table, live));
  notify_rows_changing(t.path());
  uint64_t deleted = 0;
  std::vector<uint64_t> rest;
  {
    // Rows already deleted through the pending cell updates stay as they are.
    auto store = delta_store_read(t);
    for (uint64_t id : live) {
      if (store->deleted().contains(id)) continue;
      rest.push_back(id);
    }
  }
  std::vector<uint64_t> stored;
  for (uint64_t id : rest) {
    if (delete_id(table, id)) {
      ++deleted;
    } else {
      stored.push_back(id);
    }
  }
  const bool held_in_memory = deleted > 0;
  const bool unsaved_before = table.is_dirty();
  // Rows of the row groups go into the file's deletion vectors; rows of the
  // pending-row log (and a file that cannot take them in place) are marked
  // among the pending deletes.
  ZARN_ASSIGN_OR_RETURN(uint64_t in_file, delete_stored_rows(table, stored));
  deleted += in_file;
  std::vector<uint64_t> recorded;
  for (uint64_t id : stored)
    if (id_exists(t, id)) recorded.push_back(id);
  deleted += mark_rows_deleted(table, recorded);
  if (held_in_memory) ZARN_TRY(save_table(table));
  ZARN_TRY(save_pending_cells(table));
  // The marks of stored and logged rows are all in the file or the store
  // just written: they leave nothing unsaved, or the object would be kept as
  // holding changes and miss those of other processes.
  if (!held_in_memory && !is_memory_table(table)) table.set_dirty(unsaved_before);
  // The rows are gone either way: an index that cannot follow is marked stale.
  (void)marker.finish(maintain_indexes_after_change(t.path(), unindexed));
  notify_rows_changed(t.path(), RowChangeKind::Deleted, live);
  return deleted;
}

namespace {

// Whether a live row has the id. The row is looked up where it lies first
// (a logged row in the log): the id index id_exists builds would load the
// places of the file's rows into the object, and a kept object that holds
// them must write its file anew when its log is folded.
bool live_id(OnDemandStorage& t, uint64_t id) {
  if (delta_store_read(t)->deleted().contains(id)) return false;
  if (has_delta_file(t.path())) {
    auto logged = load_delta_rows(t.path(), std::span<const uint64_t>(&id, 1));
    if (logged.ok() && *logged && !(*logged)->ids.empty()) return true;
  }
  auto stored = find_row_by_id(t, id);
  if (stored.applicable() && !stored.is_error() && stored.value()) return true;
  return id_exists(t, id);
}

// Kinds whose cells the pending cell updates hold as they are stored.
bool plain_cell_code(StorageTypeCode code) {
  return code == type_code::kBool || is_eight_byte_code(code) || code == type_code::kString ||
         code == type_code::kStringDict || code == type_code::kBinary || code == type_code::kTimestamp ||
         code == type_code::kDate;
}

// A replace as pending cell updates: each column of the schema takes the
// row's value, or NULL when the row does not name it, and the row keeps its
// place, without the table file written again. None for a row that does
// not lie in the table file, a row naming a column the schema lacks (the
// replace adds it), a schema that derives vector columns or holds a column
// of another kind.
std::optional<std::vector<CellUpdate>> replacing_cells(OnDemandStorage& t, uint64_t id, const ValueRow& row) {
  // A row of the pending-row log or held in memory is replaced there.
  FastPath<std::optional<StoredRow>> stored = find_row_by_id(t, id);
  if (!stored.ok() || !stored.value()) return std::nullopt;
  const TableSchema schema = *t.read_schema();
  if (!schema.vector_derivations.empty()) return std::nullopt;
  for (const auto& [name, value] : row)
    if (name != "_id" && !schema.column_index(name)) return std::nullopt;
  std::vector<CellUpdate> cells;
  for (const auto& [name, code] : schema.columns) {
    if (!plain_cell_code(code)) return std::nullopt;
    auto given = std::find_if(row.begin(), row.end(), [&](const auto& e) { return e.first == name; });
    // The row's values come as the columns store them.
    cells.push_back(CellUpdate{name, id, given == row.end() ? data::Value::null() : given->second});
  }
  return cells;
}

}  // namespace

Result<bool> replace_table_row(TableStorage& table, uint64_t id, const ValueRow& row, bool* owner_holds_change) {
  OnDemandStorage& t = table.file_object();
  std::unordered_map<std::string, FieldValue> values;
  for (const auto& [name, value] : row) {
    ZARN_ASSIGN_OR_RETURN(FieldValue field, field_of(value, name));
    values.emplace(name, std::move(field));
  }
  for (const VectorDerivation& d : t.read_schema()->vector_derivations) {
    if (values.contains(d.target)) {
      return invalid_input("quantized vector column '{}' is system-maintained and cannot be written directly",
                           d.target);
    }
    // The new source vector is encoded with the target's codec as it is stored.
    auto source = values.find(d.source);
    if (source != values.end() && source->second.kind() == FieldKind::Vector) values.emplace(d.target, source->second);
  }
  if (!live_id(t, id)) return false;
  ZARN_ASSIGN_OR_RETURN(IndexedWrite marker, IndexedWrite::begin(t.path()));
  // The row's keys before, and a key a unique index holds for another row
  // refused before anything changes.
  ZARN_ASSIGN_OR_RETURN(std::vector<ChangedRow> keys, indexed_rows_before(table, std::span<const uint64_t>(&id, 1)));
  for (ChangedRow& changed : keys) {
    RowValues after;
    for (const auto& [column, value] : changed.before) after.emplace(column, data::Value::null());
    for (const auto& [name, value] : row)
      if (after.contains(name)) after[name] = value;
    changed.after = std::move(after);
  }
  if (!keys.empty()) {
    if (Status unique = check_unique_keys_after_change(t.path(), keys); !unique.ok()) {
      marker.abandon();
      return std::move(unique).error();
    }
  }
  notify_rows_changing(t.path());
  if (std::optional<std::vector<CellUpdate>> cells = replacing_cells(t, id, row)) {
    record_delta_updates(table, *cells);
    ZARN_TRY(save_pending_cells(table));
    clear_storage_caches(table);
    if (owner_holds_change) *owner_holds_change = true;
  } else {
    ZARN_TRY(fold_pending(table));
    ZARN_ASSIGN_OR_RETURN(bool replaced, replace_row(t, id, values));
    if (!replaced) return false;
    clear_storage_caches(table);
    table.mark_dirty();
    ZARN_TRY(save_table(table));
  }
  note_table_write(t.path());
  if (!keys.empty()) {
    // The keys as stored (values converted by the column's rule); the
    // change stands even when an index cannot follow (it is marked stale).
    Result<std::vector<ChangedRow>> stored = indexed_rows_before(table, std::span<const uint64_t>(&id, 1));
    if (stored.ok() && stored->size() == 1) {
      keys[0].after = std::move(stored->front().before);
      (void)marker.finish(maintain_indexes_after_change(t.path(), keys));
    } else {
      // The new keys cannot be read back: the old ones leave, and the read
      // by id that fails again leaves every index stale.
      keys[0].after.reset();
      (void)maintain_indexes_after_change(t.path(), keys);
      (void)maintain_indexes_after_store(t.path(), std::span<const uint64_t>(&id, 1));
    }
  } else {
    (void)marker.finish(ok_status());
  }
  notify_rows_changed(t.path(), RowChangeKind::Replaced, std::span<const uint64_t>(&id, 1));
  return true;
}

std::optional<StorageTypeCode> numeric_update_column(TableStorage& table, const std::string& table_name,
                                                     const std::string& column) {
  StorageTypeCode code = 0;
  {
    auto schema = table.file_object().read_schema();
    const auto pos = schema->column_index(column);
    if (!pos) return std::nullopt;
    for (const ColumnMeta& meta : schema->column_meta) {
      if (meta.has_constraints()) return std::nullopt;
    }
    code = schema->columns[*pos].second;
  }
  if (!is_eight_byte_code(code)) return std::nullopt;
  const std::filesystem::path path(table.file_object().path());
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::error_code ec;
  if (std::filesystem::exists(dir / "indexes" / (table_name + ".idxcat"), ec)) {
    auto manager = load_index_catalog(table_name, dir);
    // Any index naming the column, a multi-column one too: this write
    // does not keep indexes in step.
    if (!manager.ok() || manager->column_indexes.contains(column)) return std::nullopt;
  }
  return code;
}

Result<std::vector<int>> update_numeric_cells(TableStorage& table, std::span<const int64_t> ids,
                                              const std::string& column, StorageTypeCode code,
                                              std::span<const data::Value> values, bool* owner_holds_change) {
  std::vector<data::Value> converted;
  converted.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(data::Value v, convert_for_column(values[i], code, column, i));
    if (v.is_null()) return invalid_input("Column '{}' row {}: a numeric update needs a number", column, i);
    converted.push_back(std::move(v));
  }
  std::vector<int> answers;
  if (auto in_place = numeric_cells_in_place(table, ids, column, code, converted)) return std::move(*in_place);
  std::vector<CellUpdate> updates;
  for (size_t i = 0; i < ids.size() && i < converted.size(); ++i) {
    const bool exists = ids[i] >= 0 && live_id(table.file_object(), static_cast<uint64_t>(ids[i]));
    answers.push_back(exists ? 1 : 0);
    if (exists) updates.push_back({column, static_cast<uint64_t>(ids[i]), converted[i]});
  }
  if (!updates.empty()) {
    record_delta_updates(table, updates);
    ZARN_TRY(save_pending_cells(table));
  }
  if (owner_holds_change) *owner_holds_change = true;
  return answers;
}

Status save_changed_schema(TableStorage& table) {
  OnDemandStorage& t = table.file_object();
  table.mark_dirty();
  ZARN_TRY(save_table(table));
  if (!is_memory_table(table) && t.footer_offset() != 0) ZARN_TRY(update_footer_schema(t));
  note_rewrite(table);
  return ok_status();
}

Status drop_column_and_save(TableStorage& table, const std::string& column) {
  OnDemandStorage& t = table.file_object();
  notify_rows_changing(t.path());
  ZARN_TRY(drop_table_column(table, column));
  ZARN_TRY(drop_indexes_on_column(t.path(), column));
  if (rows_stay_in_file(table)) {
    ZARN_TRY(rewrite_drop_columns(t));
    note_rewrite(table);
  } else {
    ZARN_TRY(save_changed_schema(table));
  }
  // The rows' texts changed with the column gone.
  notify_rows_changed(t.path(), RowChangeKind::Rewritten, {});
  return ok_status();
}

Status add_quantized_column(TableStorage& table, const std::string& source, const std::string& target,
                            DataType type) {
  ZARN_TRY(check_column_name(target));
  OnDemandStorage& t = table.file_object();
  {
    auto schema = t.read_schema();
    const auto pos = schema->column_index(source);
    if (!pos) return not_found("source vector column '{}' not found", source);
    const StorageTypeCode code = schema->columns[*pos].second;
    if (code != type_code::kFloat32Vector && code != type_code::kFloat16Vector && code != type_code::kBFloat16Vector)
      return invalid_input("column '{}' is not a rescore-capable vector source", source);
    if (schema->column_index(target)) return already_exists("Column '{}' already exists", target);
  }
  const bool has_rows = table.active_row_count() > 0;
  ZARN_TRY(table.add_column(target, type));
  ZARN_TRY(t.write_rows(row_field::kSchema).schema().add_vector_derivation(source, target, 1));
  // Rows the file's row groups do not hold (all rows of an in-memory table)
  // are derived where they are.
  if (!has_rows || is_memory_table(table) || t.footer_offset() == 0) {
    ZARN_TRY(derive_held_rows(t, source, target));
    return save_changed_schema(table);
  }
  ZARN_TRY(rewrite_drop_columns(t));
  note_rewrite(table);
  return ok_status();
}

Status drop_quantized_column(TableStorage& table, const std::string& target) {
  bool derived = false;
  {
    auto schema = table.file_object().read_schema();
    for (const VectorDerivation& d : schema->vector_derivations) derived = derived || d.target == target;
  }
  if (!derived) return invalid_input("column '{}' is not a registered quantized accelerator", target);
  return drop_column_and_save(table, target);
}

}  // namespace zarn::storage

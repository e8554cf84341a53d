#include "storage/api/table.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "storage/api/column_changes.h"
#include "storage/api/index_presence.h"
#include "storage/api/pending_folds.h"
#include "storage/api/row_lookup.h"
#include "storage/api/tables.h"
#include "storage/catalog/schema_registry.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/open_table_cache.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/schema_resolution.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/write/pending_patches.h"
#include "storage/reads/direct_reads.h"
#include "storage/reads/late_materialization.h"
#include "storage/table/merging_reader.h"
#include "storage/file/format/column_types.h"
#include "storage/file/write/persist.h"
#include "storage/file/mmap_scan/unwritten_count.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

namespace {

// Merged rows of the ids; a missing id gives no row.
Result<std::vector<std::optional<Row>>> read_rows(TableStorage& table, std::span<const uint64_t> ids) {
  std::vector<std::optional<Row>> rows;
  rows.reserve(ids.size());
  for (uint64_t id : ids) {
    ZARN_ASSIGN_OR_RETURN(auto row, merged_row(table, id));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// The handle's id counter is no guide to which ids may exist: an object
// from before a fold of the row log knows none of the log's ids.
Result<std::vector<std::optional<Row>>> Table::lookup(std::span<const uint64_t> ids) {
  Result<SharedTable> opened = db_.open(path_, name_);
  SharedTable table = opened.ok() ? *opened : nullptr;
  std::vector<std::optional<Row>> rows(ids.size());
  std::optional<Error> failure;
  if (table) {
    Result<std::vector<std::optional<Row>>> first = read_rows(*table, ids);
    if (first.ok()) {
      rows = std::move(*first);
    } else {
      failure = first.error();
    }
  }
  std::vector<size_t> missing;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!rows[i]) missing.push_back(i);
  }
  if (missing.empty()) return rows;
  Result<TableFileLock> shared = lock_table_file(path_, /*exclusive=*/false, kWriterWaitLimit);
  if (!shared.ok() && failure) return *failure;
  if (!shared.ok() && table) return rows;
  ZARN_ASSIGN_OR_RETURN(SharedTable settled, db_.open(path_, name_));
  std::vector<uint64_t> again;
  for (size_t i : missing) again.push_back(ids[i]);
  ZARN_ASSIGN_OR_RETURN(std::vector<std::optional<Row>> found, read_rows(*settled, again));
  for (size_t k = 0; k < missing.size(); ++k) rows[missing[k]] = std::move(found[k]);
  return rows;
}

Result<std::optional<std::vector<std::optional<Row>>>> Table::read_opened(std::span<const uint64_t> ids) {
  Result<SharedTable> table = db_.open(path_, name_);
  if (!table.ok()) return std::nullopt;
  ZARN_ASSIGN_OR_RETURN(auto rows, read_rows(**table, ids));
  return std::optional<std::vector<std::optional<Row>>>(std::move(rows));
}

std::optional<Row> Table::peek(uint64_t id) {
  Result<SharedTable> table = db_.open(path_, name_);
  if (!table.ok()) return std::nullopt;
  Result<std::optional<Row>> row = merged_row(**table, id);
  if (!row.ok()) return std::nullopt;
  return std::move(*row);
}

namespace {

bool plain_column(StorageTypeCode code) {
  namespace tc = type_code;
  return code == tc::kBool || is_eight_byte_code(code) || code == tc::kString || code == tc::kStringDict ||
         code == tc::kBinary || code == tc::kFloat32Vector;
}

// Ids for at least this share of the table's rows are picked from one read
// of the whole table.
constexpr uint64_t kWholeTableShare = 2;

}  // namespace

FastPath<std::shared_ptr<arrow::RecordBatch>> Table::read_ids_column_wise(std::span<const uint64_t> ids,
                                                                          const std::vector<std::string>* names,
                                                                          std::vector<std::string>& order) {
  if (ids.size() < kColumnWiseIds) return not_applicable;
  Result<SharedTable> opened = db_.open(path_, name_);
  if (!opened.ok()) return not_applicable;
  TableStorage& table = **opened;
  const bool whole_table = static_cast<uint64_t>(ids.size()) * kWholeTableShare >= table.active_row_count();
  std::vector<std::string> columns{"_id"};
  {
    auto schema = table.file_object().read_schema();
    for (const auto& [column, code] : schema->columns) {
      if (!plain_column(code)) return not_applicable;
      columns.push_back(column);
    }
  }
  if (names) {
    for (size_t i = 0; i < names->size(); ++i) {
      const std::string& n = (*names)[i];
      if (std::find(columns.begin(), columns.end(), n) == columns.end()) return not_applicable;
      if (std::find(names->begin(), names->begin() + i, n) != names->begin() + i) return not_applicable;
    }
    columns = *names;
  }
  std::vector<std::string> read_names = columns;
  if (std::find(read_names.begin(), read_names.end(), "_id") == read_names.end()) read_names.push_back("_id");
  Result<std::shared_ptr<arrow::RecordBatch>> read = [&]() -> Result<std::shared_ptr<arrow::RecordBatch>> {
    if (!whole_table) return take_rows_by_ids(table, ids);
    // A settled table's texts of few values come as dictionaries: one
    // value object per text for the caller, shared by its rows.
    FastPath<std::shared_ptr<arrow::RecordBatch>> coded = read_columns_direct(table, read_names);
    if (coded.is_error()) return std::move(coded).error();
    if (coded.ok()) return std::move(coded).value();
    return read_rows_to_arrow(table, read_names, 0, std::nullopt);
  }();
  if (!read.ok()) return not_applicable;
  order = std::move(columns);
  return std::move(*read);
}

Result<uint64_t> Table::row_count() {
  if (!is_memory_table_path(path_)) {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return uint64_t{0};
  }
  if (SharedTable table = db_.cached(path_, name_)) return table->active_row_count();
  return table_row_count(path_);
}

Result<uint64_t> Table::open_row_count() {
  if (Result<SharedTable> table = db_.open(path_, name_); table.ok()) return (*table)->active_row_count();
  return table_row_count(path_);
}

Result<ColumnTypes> Table::column_types() {
  // Opened first: a table without rows may have no file yet, and its open
  // writes one from the schema registry under the table's exclusive lock,
  // which the shared lock below would make it wait on until it gave up.
  ZARN_TRY(open_table_cached(path_));
  ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_file(path_, false));
  ZARN_ASSIGN_OR_RETURN(auto table, open_table_cached(path_));
  return table->column_schema();
}

Result<std::optional<StorageTypeCode>> Table::column_code(const std::string& column) {
  ZARN_ASSIGN_OR_RETURN(SharedTable table, db_.open(path_, name_));
  auto schema = table->file_object().read_schema();
  auto position = schema->column_index(column);
  if (!position) return std::optional<StorageTypeCode>();
  return std::optional<StorageTypeCode>(schema->columns[*position].second);
}

uint64_t Table::epoch() const { return table_epoch(path_); }

bool Table::holds_pending(bool memory_rows) {
  SharedTable held = db_.held(path_, name_);
  if (!held) return false;
  if (memory_rows) return pending_row_count(held->file_object()) > 0;
  return holds_unwritten_changes(*held);
}

uint64_t Table::memory_bytes() {
  if (SharedTable table = db_.cached(path_, name_)) {
    uint64_t bytes = table->file_object().estimate_memory_bytes();
    if (bytes != 0) return bytes;
  }
  std::error_code ec;
  auto size = fs::file_size(path_, ec);
  return ec ? 0 : size;
}

Result<WriteShape> Table::shape() { return read_write_shape(path_, db_.durability()); }

// ---- stores

Result<std::vector<uint64_t>> Table::store_row(ValueRow row, const WriteShape& shape) {
  ZARN_TRY(db_.save_pending_cells(path_, name_));
  std::vector<ValueRow> rows;
  rows.push_back(std::move(row));
  bool logged = false;
  Result<std::vector<uint64_t>> ids = [&]() -> Result<std::vector<uint64_t>> {
    ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path_));
    // A row that fits the table exactly is one record appended to its log,
    // where every later read and write of any process finds it; the
    // general write below ends in the same record at twice the cost. An
    // empty shape: the table has no file yet, which the general write gives.
    FastPath<std::vector<uint64_t>> fast =
        shape.codes.empty() ? FastPath<std::vector<uint64_t>>(not_applicable)
                             : append_fitting_rows(path_, name_, rows, db_.durability(), LogStore::Plain,
                                                   LogOrder::BehindEveryRow, LogIndexes::Keep);
    if (fast.is_error()) return std::move(fast).error();
    if (fast.ok()) {
      logged = true;
      invalidate_read_caches(path_);
      return std::move(fast).value();
    }
    Result<std::vector<uint64_t>> stored = storage::store_rows(path_, std::move(rows), db_.durability());
    if (stored.ok()) {
      std::unique_lock write_lock(table_write_lock(path_));
      keep_write_shape(path_, db_.durability());
    }
    return stored;
  }();
  if (!ids.ok()) return ids;
  db_.forget(name_);
  if (!logged) db_.reopen_at_flush(path_, name_);
  return ids;
}

namespace {

// Runs an engine store under the table's exclusive file lock. The engine
// takes the in-process write lock and moves the change counter once
// itself; a scope of ours around it would leave the engine's kept writer
// stamped with the old counter.
template <class F>
Result<std::vector<uint64_t>> store_locked(const fs::path& path, Durability durability, F&& write) {
  ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path));
  Result<std::vector<uint64_t>> ids = write();
  // The next store of this process converts against the shape this one
  // left, without a round of the locks of its own.
  if (ids.ok()) {
    std::unique_lock write_lock(table_write_lock(path));
    keep_write_shape(path, durability);
  }
  return ids;
}

}  // namespace

Result<std::vector<uint64_t>> Table::store_rows(std::vector<ValueRow> rows) {
  ZARN_TRY(db_.save_pending_cells(path_, name_));
  ZARN_ASSIGN_OR_RETURN(auto ids, store_locked(path_, db_.durability(), [&] {
                          return storage::store_rows(path_, std::move(rows), db_.durability());
                        }));
  db_.forget(name_);
  db_.reopen_at_flush(path_, name_);
  return ids;
}

Result<std::vector<uint64_t>> Table::store_columns(TypedColumnBatch columns, bool reopen) {
  ZARN_TRY(db_.save_pending_cells(path_, name_));
  ZARN_ASSIGN_OR_RETURN(auto ids, store_locked(path_, db_.durability(), [&] {
                          return store_rows_locked(path_, std::move(columns), db_.durability());
                        }));
  db_.forget(name_);
  if (reopen) db_.reopen_at_flush(path_, name_);
  return ids;
}

Result<std::optional<std::vector<uint64_t>>> Table::append_to_log(std::span<const ValueRow> rows, LogStore mode) {
  // A table whose file was never written answers none: the general stores
  // give it its file, with its declared columns.
  std::error_code no_file;
  if (!is_memory_table_path(path_) && !fs::exists(path_, no_file)) return std::nullopt;
  ZARN_TRY(db_.save_pending_cells(path_, name_));
  std::optional<std::vector<uint64_t>> ids;
  Status failure = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path_));
    FastPath<std::vector<uint64_t>> appended =
        append_fitting_rows(path_, name_, rows, db_.durability(), mode, LogOrder::Any);
    if (appended.is_error()) return std::move(appended).error();
    if (appended.ok()) ids = std::move(appended).value();
    return ok_status();
  }();
  invalidate_read_caches(path_);
  ZARN_TRY(failure);
  db_.forget(name_);
  return ids;
}

// ---- changes

Result<uint64_t> Table::delete_ids(std::span<const int64_t> ids) {
  ZARN_TRY(db_.save_pending_cells(path_, name_));
  ZARN_ASSIGN_OR_RETURN(uint64_t deleted, change_table<uint64_t>(path_, db_.durability(), [&](TableStorage& s) {
                          return delete_table_rows(s, ids);
                        }));
  db_.forget(name_);
  return deleted;
}

Result<uint64_t> Table::delete_chosen(const std::function<Result<std::vector<uint64_t>>(TableStorage&)>& choose) {
  ZARN_ASSIGN_OR_RETURN(auto hold, lock_table_for_write(path_));
  std::unique_lock write_lock(table_write_lock(path_));
  (void)replay_pending_patches(path_.string());
  Result<uint64_t> deleted = [&]() -> Result<uint64_t> {
    ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path_, db_.durability()));
    ZARN_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, choose(*table));
    // Row ids come from the table itself, so each fits a signed 64-bit id.
    std::vector<int64_t> signed_ids(ids.begin(), ids.end());
    return delete_table_rows(*table, signed_ids);
  }();
  invalidate_engine_caches(path_);
  return deleted;
}

Result<bool> Table::replace(uint64_t id, const ValueRow& row) {
  ZARN_TRY(db_.save_pending_cells(path_, name_));
  // A replace that became pending cells leaves the table's object in line
  // with its files: it stays open for the next call (as update_numeric).
  ZARN_ASSIGN_OR_RETURN(bool replaced, change_table_keeping_owner<bool>(path_, db_.durability(),
                                                                        [&](TableStorage& s, bool& keep_owner) {
                                                                          return replace_table_row(s, id, row,
                                                                                                   &keep_owner);
                                                                        }));
  db_.forget(name_);
  return replaced;
}

Result<std::optional<StorageTypeCode>> Table::numeric_column(const std::string& column) {
  std::string key = table_cache_key(path_, name_) + '\0' + column;
  uint64_t epoch = table_epoch(path_);
  if (auto known = db_.eligible_numeric(key, epoch)) return known;
  // Settled: an open failing beside a concurrent flush must not read as an
  // ineligible column for a row that is there.
  ZARN_ASSIGN_OR_RETURN(SharedTable table, db_.open_settled(path_, name_));
  std::optional<StorageTypeCode> code = numeric_update_column(*table, name_, column);
  if (code) db_.keep_eligible_numeric(key, *code, epoch);
  return code;
}

Result<std::vector<int>> Table::update_numeric(std::span<const int64_t> ids, const std::string& column,
                                               StorageTypeCode code, std::span<const data::Value> values) {
  ZARN_TRY(db_.save_pending_cells(path_, name_));
  // Pending cells leave the table's object in line with its files: it stays
  // open for the next call instead of being opened (its logs replayed) anew.
  ZARN_ASSIGN_OR_RETURN(auto answers, change_table_keeping_owner<std::vector<int>>(
                                          path_, db_.durability(), [&](TableStorage& s, bool& keep_owner) {
                                            return update_numeric_cells(s, ids, column, code, values, &keep_owner);
                                          }));
  db_.forget(name_);
  return answers;
}

template <class F>
Status Table::change_columns(F&& change) {
  // A table the catalog lists but no write has made a file for yet gets its
  // file from the registered schema, so that the change sees its columns.
  if (!db_.in_memory()) {
    ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path_));
    ZARN_TRY(open_catalog_table(path_, db_.durability()));
  }
  db_.forget(name_);
  ZARN_TRY(db_.save_pending_cells(path_, name_));
  ZARN_TRY(change_table<bool>(path_, db_.durability(), [&](TableStorage& s) -> Result<bool> {
    ZARN_TRY(fold_pending(s));
    ZARN_TRY(change(s));
    return true;
  }));
  db_.forget(name_);
  return ok_status();
}

Status Table::add_column(const std::string& column, DataType type) {
  return change_columns([&](TableStorage& s) { return add_column_recorded(s, column, type); });
}

Status Table::rename_column(const std::string& old_name, const std::string& new_name) {
  return change_columns([&](TableStorage& s) -> Status {
    notify_rows_changing(s.file_object().path());
    ZARN_TRY(rename_column_saved(s, old_name, new_name));
    notify_rows_changed(s.file_object().path(), RowChangeKind::Rewritten, {});
    return ok_status();
  });
}

Status Table::drop_column(const std::string& column) {
  return change_columns([&](TableStorage& s) { return drop_column_and_save(s, column); });
}

Status Table::add_quantized_column(const std::string& source, const std::string& target, DataType type) {
  return change_columns([&](TableStorage& s) { return storage::add_quantized_column(s, source, target, type); });
}

Status Table::drop_quantized_column(const std::string& target) {
  return change_columns([&](TableStorage& s) { return storage::drop_quantized_column(s, target); });
}

bool Table::has_secondary_indexes() const { return table_has_secondary_indexes(path_, name_); }

Status Table::with_write_hold(const std::function<Status()>& work) { return with_table_write_hold(path_, work); }

// ---- settings and lifecycle

Result<uint8_t> Table::compression() {
  std::error_code ec;
  if (is_memory_table_path(path_) || !fs::exists(path_, ec)) return uint8_t{0};
  ZARN_ASSIGN_OR_RETURN(auto t, OnDemandStorage::open(path_.string(), db_.durability()));
  return t->compression();
}

Result<bool> Table::set_compression(uint8_t codec) {
  ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path_));
  std::unique_lock write_lock(table_write_lock(path_));
  ZARN_ASSIGN_OR_RETURN(auto table, open_table_for_write(path_, db_.durability()));
  OnDemandStorage& t = table->file_object();
  if (table->active_row_count() > 0 || pending_row_count(t) > 0) return false;
  t.set_compression(codec);
  {
    auto header = t.edit_header();
    header->flags = (header->flags & ~3u) | codec;
  }
  ZARN_TRY(persist(t));
  invalidate_engine_caches(path_);
  note_table_write(path_);
  return true;
}

Status Table::flush() {
  SharedTable handle = db_.cached(path_, name_);
  bool saved = false;
  Status st = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(auto lock, lock_table_for_write(path_));
    if (handle) {
      saved = holds_unwritten_changes(*handle);
      Status written = saved ? save_kept_table(*handle) : ok_status();
      if (written.ok()) written = handle->flush();
      if (!written.ok()) return other_error("Failed to flush: {}", written.error().message);
    }
    // Rows stored one by one wait in the pending-row log; a flush moves them
    // into row groups, so that an open need not read the log back.
    if (Status folded = fold_pending_side_files(path_, db_.durability()); !folded.ok())
      return other_error("Failed to flush: {}", folded.error().message);
    Status synced = sync_table_files(path_);
    if (!synced.ok()) return other_error("Failed to flush: {}", synced.error().message);
    // The rows the write-ahead log holds are durable in the file now.
    if (Status emptied = empty_applied_wal(path_); !emptied.ok())
      return other_error("Failed to flush: {}", emptied.error().message);
    fold_index_logs_held(path_);
    return ok_status();
  }();
  ZARN_TRY(st);
  if (saved) {
    invalidate_engine_caches(path_);
    db_.forget(name_);
  }
  db_.reopen_after_flush(path_, name_);
  return ok_status();
}

}  // namespace zarn::storage

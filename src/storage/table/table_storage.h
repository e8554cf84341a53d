// TableStorage: the per-table storage object shared by the engine, the
// executor, DML and the bindings. It holds the table file object with the
// column list callers see, a cached row count, the unsaved-changes flag, the
// per-table read caches and the change counter seen when it was built.
//
// Lock order: the table's cross-process lock, the path's in-process write
// lock and file mutex, then the table file object's fields, all as stated in
// storage/file/on_demand_storage.h; then this object's, in this order:
// `columns_`, `row_count_`, `needs_save_`, `string_value_cache_`. Nothing
// takes a table file object lock while it holds one of these: each operation
// below holds one of them for its own span only. Debug and TSan builds check
// the order.
//
// Invariants beside those of the table file object (whose rows — ids,
// columns, null bitmaps, deleted flags and the id-to-row map — agree as
// stated there): `columns_` lists the file object's schema columns, in
// schema order, without "_id"; a writer that changes the schema updates it
// before it releases the table's write lock. Writes of rows, deletes, cell
// updates, replaces, saves and flushes all run under the table's
// cross-process lock and the path's in-process write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/tasks/rw_locked.h"
#include "storage/file/io/open_file.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// The value index of one string column, built by the readers.
struct StringValueIndex;

using ColumnTypes = std::vector<std::pair<std::string, DataType>>;
using ColumnCodes = std::vector<std::pair<std::string, StorageTypeCode>>;

class TableStorage {
 public:
  // Wraps an open table file object; `row_count` is the cached active row
  // count the caller vouches for. Reads the table's change counter last.
  explicit TableStorage(std::shared_ptr<OnDemandStorage> on_demand, uint64_t row_count = 0);

  // The table file path as given when the object was built.
  const std::string& path() const { return path_; }
  OnDemandStorage& file_object() { return *on_demand_; }
  const OnDemandStorage& file_object() const { return *on_demand_; }
  const std::shared_ptr<OnDemandStorage>& shared_file_object() const { return on_demand_; }

  // Moves pending in-memory rows to disk: into the pending-row log when that
  // is possible, else into the table file.
  Status save();
  // Makes what was written durable: the write-ahead log, and every file that
  // needs_sync marks as written without a sync.
  Status flush();

  // ---- read-only accessors ------------------------------------------------

  // The table's columns in schema order, without "_id", typed as callers see
  // them (a copy).
  ColumnTypes column_schema() const;
  // "_id" first, then every column: the SELECT * projection.
  std::vector<std::string> column_names_with_id() const;
  // The type of the column named exactly `name` (case-sensitive).
  std::optional<DataType> has_column(std::string_view name) const;
  // True when the file has a footer and no in-memory column holds a row.
  bool buffer_is_empty() const;
  // The file object's row counter plus the pending-row log's rows, minus the
  // pending soft deletes (never below 0).
  uint64_t active_row_count() const;
  // Some row is soft-deleted or has pending cell updates.
  bool has_pending_writes() const;
  // Some row is soft-deleted (pending, not marked in the file).
  bool has_pending_deletes() const;
  // Some pending cell update names the column (ASCII case ignored).
  bool column_has_pending_updates(std::string_view name) const;
  // Whether the column holds a NULL, memoised process-wide by the file's
  // modification time and the change counter; false for an unknown column.
  bool column_has_nulls_cached(std::string_view name);
  uint64_t open_epoch() const { return open_epoch_.load(std::memory_order_acquire); }

  // ---- the column list ------------------------------------------------------
  // Writers that change the file object's schema keep the list in step
  // before they release the table's write lock.

  void set_columns(ColumnTypes columns) { columns_.set(std::move(columns)); }
  // Appends each given column the list does not name yet, in the given order.
  void add_missing_columns(ColumnTypes columns);
  void rename_listed_column(std::string_view old_name, std::string_view new_name);
  void drop_listed_column(std::string_view name);

  // Adds a column of the type, at its declared width (declared_column_code),
  // to the live object (every existing row reads NULL in it). Already exists "Column '{}' already exists"; errors of
  // loading the file's rows into memory.
  Status add_column(std::string_view name, DataType type);

  // ---- the cached row count -------------------------------------------------

  uint64_t cached_row_count() const { return *row_count_.read(); }
  void set_cached_row_count(uint64_t rows) { row_count_.set(rows); }
  void add_cached_rows(uint64_t rows) { *row_count_.write() += rows; }

  // ---- unsaved changes ------------------------------------------------------

  bool is_dirty() const { return *needs_save_.read(); }
  void mark_dirty() { needs_save_.set(true); }
  void mark_clean() { needs_save_.set(false); }
  void set_dirty(bool dirty) { needs_save_.set(dirty); }

  // ---- the value indexes of string columns ----------------------------------

  // The index kept for the column; null when none is.
  std::shared_ptr<const StringValueIndex> cached_string_index(const std::string& column) const;
  // Keeps the index unless one is kept already; answers the one kept.
  std::shared_ptr<const StringValueIndex> keep_string_index(const std::string& column,
                                                            std::shared_ptr<const StringValueIndex> index);
  // Drops the column's index when it is still `index` (a reader found it
  // stale; a newer one stays).
  void forget_string_index(const std::string& column, const std::shared_ptr<const StringValueIndex>& index);
  size_t cached_string_index_count() const { return string_value_cache_.read()->size(); }
  // Empties the per-column caches above.
  void clear_column_caches() { string_value_cache_.write()->clear(); }

 private:
  const std::string path_;
  const std::shared_ptr<OnDemandStorage> on_demand_;
  // Ranked after every lock of the table file object, in this order.
  RwLocked<ColumnTypes> columns_;
  RwLocked<uint64_t> row_count_;
  RwLocked<bool> needs_save_;
  RwLocked<std::map<std::string, std::shared_ptr<const StringValueIndex>>> string_value_cache_;
  std::atomic<uint64_t> open_epoch_{0};
};

// ---- construction -----------------------------------------------------------
// Each answers the new object or the table file object's error unchanged.
// The row count given is header live rows plus pending-row log rows unless
// said otherwise.

// An object over an already open table file object with the given row count.
std::shared_ptr<TableStorage> new_table_storage(std::shared_ptr<OnDemandStorage> on_demand, uint64_t row_count);
// Opens an existing table file; a missing file is an error.
Result<std::shared_ptr<TableStorage>> open_table_storage(const std::string& path, Durability durability);
// Opens over a file descriptor the caller opened.
Result<std::shared_ptr<TableStorage>> open_table_storage_from_fd(const std::string& path, OpenFile file);
// Opens, or creates an empty table; "fast".
Result<std::shared_ptr<TableStorage>> open_table_storage_create_missing(const std::string& path);
// Opens and brings every row into memory (a table without rows gets one empty
// buffer per column), or creates an empty table file with no columns.
Result<std::shared_ptr<TableStorage>> open_or_create_table_storage(const std::string& path, Durability durability);
// Always creates a new table file with these columns; row count 0.
Result<std::shared_ptr<TableStorage>> create_table_storage(const std::string& path, Durability durability,
                                                          const ColumnCodes& columns);

// ---- caches -----------------------------------------------------------------

// Empties the object's per-column caches and evicts the path from the
// process-wide result caches.
void clear_storage_caches(TableStorage& storage);

}  // namespace zarn::storage

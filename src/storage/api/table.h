// A handle on one table of a `Database`: the row operations of the storage
// object (lookups by id, the stores of each kind, deletes, replaces and
// numeric updates by id, column changes, compression, flush). Each finds the
// table's object through the database's cache and the owner registry, takes
// the table's locks itself, moves the change counter and retires or
// restamps the owner; the caller only converts values. A handle is cheap
// (a path and a name) and made per call.
//
// Stores: a row that names exactly the table's columns is one record
// appended to its pending-row log (log_append.h); other rows go through the
// engine's stores (engine_writes.h). Changes go through `change_table`
// (table_changes.h). Errors are the engine's; none is raised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/api/database.h"
#include "storage/api/log_append.h"
#include "storage/api/rows.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace zarn::storage {

// Column names with their types, in table order.
using ColumnTypes = std::vector<std::pair<std::string, DataType>>;

class Table {
 public:
  Table(Database& db, std::filesystem::path path, std::string name)
      : db_(db), path_(std::move(path)), name_(std::move(name)) {}

  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }

  // The table's open object (the database's cached one, else opened), for
  // the reads of the door's other headers (blobs.h, vectors.h) and of the
  // query layer, which read through it.
  Result<std::shared_ptr<TableStorage>> open() { return db_.open(path_, name_); }

  // ---- reads

  // The merged rows of the ids (none for an id no live row has), in the
  // ids' order. Read through the cached object first; a read meeting a
  // writer mid-change can miss a row that is there or fail, so ids it missed
  // (all of them after a failure) are read once more under the table's
  // shared lock, which waits for the writer, through the object of the
  // table as it then is; a failure there is the table's own.
  Result<std::vector<std::optional<Row>>> lookup(std::span<const uint64_t> ids);
  // The merged rows of the ids through the cached (or opened) object only,
  // with no second look; none when the table cannot be opened.
  Result<std::optional<std::vector<std::optional<Row>>>> read_opened(std::span<const uint64_t> ids);
  // The merged row through the cached (or opened) object only; none when
  // there is no such row or the read fails.
  std::optional<Row> peek(uint64_t id);

  // The columns of the live rows with the ids (ascending, distinct) read a
  // column at a time, for a table whose columns are all booleans, numbers,
  // dates, timestamps, text, bytes or float32 vectors; `names` the columns
  // (none: "_id" and every column, in table order). Ids for at least half of
  // the table's rows are picked from one read of the whole table (a settled
  // table's texts of few values as dictionaries), fewer from the row groups
  // that hold them. Not applicable for fewer than kColumnWiseIds ids, any
  // other table or name, or a read that fails; `order` then is left as is.
  static constexpr size_t kColumnWiseIds = 32;
  FastPath<std::shared_ptr<arrow::RecordBatch>> read_ids_column_wise(std::span<const uint64_t> ids,
                                                                     const std::vector<std::string>* names,
                                                                     std::vector<std::string>& order);

  // Live rows: of the cached object, else of the file (0 without one).
  Result<uint64_t> row_count();
  // Live rows: of the cached or opened object, else of the file.
  Result<uint64_t> open_row_count();
  // The table's columns and their types, read under its shared lock.
  Result<ColumnTypes> column_types();
  // The stored type code of the column; none when there is no such column.
  Result<std::optional<StorageTypeCode>> column_code(const std::string& column);
  // The table's change counter.
  uint64_t epoch() const;
  // Whether the object the database holds for the table keeps rows in
  // memory not yet written (`memory_rows`), or anything unwritten.
  bool holds_pending(bool memory_rows);
  // The memory the cached object holds, else the size of the table file.
  uint64_t memory_bytes();

  // What a write of this table converts its values against.
  Result<WriteShape> shape();

  // ---- stores (answer the new rows' ids)

  // One row of `store`, converted against `shape`: appended to the log
  // behind every row when it fits exactly (secondary indexes take its
  // keys), else the general store.
  Result<std::vector<uint64_t>> store_row(ValueRow row, const WriteShape& shape);
  // Rows one map each, through the general store.
  Result<std::vector<uint64_t>> store_rows(std::vector<ValueRow> rows);
  // Rows column by column. `reopen`: the next flush opens the table again.
  Result<std::vector<uint64_t>> store_columns(TypedColumnBatch columns, bool reopen);
  // Rows appended to the pending-row log only: none when they do not fit it
  // exactly (the general stores take them), or the table has no file yet, or
  // secondary indexes.
  Result<std::optional<std::vector<uint64_t>>> append_to_log(std::span<const ValueRow> rows, LogStore mode);

  // ---- changes

  // Deletes the live rows `choose` picks from the table's object; both under
  // the table's write locks, so that no write in between changes which rows
  // go. Answers how many.
  Result<uint64_t> delete_chosen(
      const std::function<Result<std::vector<uint64_t>>(TableStorage&)>& choose);
  // How many of the ids were live rows, now deleted.
  Result<uint64_t> delete_ids(std::span<const int64_t> ids);
  // False when no live row has the id.
  Result<bool> replace(uint64_t id, const ValueRow& row);
  // The column's type code when a numeric update may write it directly.
  Result<std::optional<StorageTypeCode>> numeric_column(const std::string& column);
  // One answer per id: 1 updated, 0 no such row.
  Result<std::vector<int>> update_numeric(std::span<const int64_t> ids, const std::string& column,
                                          StorageTypeCode code, std::span<const data::Value> values);

  Status add_column(const std::string& column, DataType type);
  Status rename_column(const std::string& old_name, const std::string& new_name);
  Status drop_column(const std::string& column);
  Status add_quantized_column(const std::string& source, const std::string& target, DataType type);
  Status drop_quantized_column(const std::string& target);
  // True when the table's index catalog lists an index (or cannot be read).
  bool has_secondary_indexes() const;

  // Runs `work` holding the table's exclusive file lock as a write of this
  // process would: for work outside storage that must not interleave with
  // the table's writes (a full-text index filled from its rows).
  Status with_write_hold(const std::function<Status()>& work);

  // ---- settings and lifecycle

  // The codec of new row groups: 0 none, 1 LZ4, 2 Zstandard.
  Result<uint8_t> compression();
  // Changes the codec while the table holds no rows, under the table's
  // exclusive lock so that no row arrives in between; false when it holds
  // rows.
  Result<bool> set_compression(uint8_t codec);
  // Saves what the cached objects hold unwritten, folds the pending-row log,
  // pending deletes and cells into the file, syncs its files and folds the
  // indexes' change logs, under the table's exclusive lock; the objects are
  // opened again afterwards where a store asked for it.
  Status flush();

 private:
  template <class F>
  Status change_columns(F&& change);

  Database& db_;
  std::filesystem::path path_;
  std::string name_;
};

}  // namespace zarn::storage

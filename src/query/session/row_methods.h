// The row methods of a session over one table: what a front end's row API
// (the Python storage object) asks of a table beside SQL, answered through
// the session's storage door. A front end converts its own values to engine
// values (and the answers back) and calls these; the locks of the table, its
// change counter, its owner and what the door keeps between calls are the
// door's business (storage/api/table.h states what each operation holds).
//
//   query::TableRows rows = session.table_rows(path, name);
//   auto shape = rows.shape();                    // what a write converts against
//   auto ids = rows.store_row(std::move(row), *shape);
//
// A handle is cheap (the session, a path and a name) and made per call; it
// must not outlive its session. Errors are the engine's; none is raised.
// Thread safety: as the session's, any member from several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "query/session/condition_reads.h"
#include "storage/api/log_append.h"
#include "storage/api/rows.h"

namespace arrow {
class RecordBatch;
}  // namespace arrow

namespace zarn::compute {
struct PreparedQuery;
}  // namespace zarn::compute

namespace zarn::storage {
class Database;
struct VectorMatch;
}  // namespace zarn::storage

namespace zarn::query {

// Column names with their types, in table order.
using ColumnTypes = std::vector<std::pair<std::string, storage::DataType>>;

// A change of a table's columns: `column` is the column added, renamed (its
// old name), dropped, quantized (the source) or whose quantized copy is
// dropped (the copy); `other` the new name or the quantized copy's name;
// `type` the added column's or the copy's.
struct ColumnChange {
  enum class Kind : uint8_t { Add, Rename, Drop, AddQuantized, DropQuantized };
  Kind kind = Kind::Add;
  std::string column;
  std::string other;
  storage::DataType type{};
};

class TableRows {
 public:
  const std::filesystem::path& path() const { return path_; }
  const std::string& name() const { return name_; }

  // ---- reads

  // The merged rows of the ids (none for an id no live row has), in the ids'
  // order; a read that meets a writer mid-change is read again once the
  // writer is done.
  Result<std::vector<std::optional<storage::Row>>> lookup(std::span<const uint64_t> ids);
  // The same through the cached (or opened) object only, no second look;
  // none when the table cannot be opened.
  Result<std::optional<std::vector<std::optional<storage::Row>>>> read_opened(std::span<const uint64_t> ids);
  // One merged row through the cached (or opened) object; none when there
  // is no such row or the read fails.
  std::optional<storage::Row> peek(uint64_t id);
  // Columns of the live rows with the ids (ascending, distinct) read a
  // column at a time; `names` the columns (none: "_id" and every column).
  // Not applicable for fewer than kColumnWiseIds ids or a table or column
  // of another kind; `order` receives the columns' names otherwise.
  static constexpr size_t kColumnWiseIds = 32;
  FastPath<std::shared_ptr<arrow::RecordBatch>> read_ids_column_wise(std::span<const uint64_t> ids,
                                                                     const std::vector<std::string>* names,
                                                                     std::vector<std::string>& order);
  // Live rows: of the cached object, else of the file (0 without one).
  Result<uint64_t> row_count();
  // Live rows: of the cached or opened object, else of the file.
  Result<uint64_t> open_row_count();
  Result<ColumnTypes> column_types();
  // The stored type code of the column; none when there is no such column.
  Result<std::optional<storage::StorageTypeCode>> column_code(const std::string& column);
  // The table's change counter.
  uint64_t epoch() const;
  // Whether the table's object keeps rows in memory not yet written
  // (`memory_rows`), or anything unwritten.
  bool holds_pending(bool memory_rows);
  // The memory the cached object holds, else the size of the table file.
  uint64_t memory_bytes();
  // The blob cell of the row (none: no such row or a NULL cell), and of
  // each id in order.
  Result<std::optional<std::vector<uint8_t>>> blob_cell(const std::string& column, uint64_t id);
  Result<std::vector<std::optional<std::vector<uint8_t>>>> blob_cells(const std::string& column,
                                                                   std::span<const uint64_t> ids);
  // The k nearest rows of the vector column for each query, and those of
  // the `candidate_k` nearest by the accelerator column rescored by the
  // source column.
  Result<std::vector<std::vector<storage::VectorMatch>>> vector_topk(const std::string& column,
                                                                   std::span<const compute::PreparedQuery> queries,
                                                                   uint64_t k);
  Result<std::vector<storage::VectorMatch>> vector_rescore(const std::string& source, const std::string& accelerator,
                                                           const compute::PreparedQuery& query, uint64_t k,
                                                           uint64_t candidate_k);

  // ---- reads under one simple condition (condition_reads.h)

  // Each answers what its read there answers, and none where the table
  // cannot be opened as well as where the read declines: the caller runs the
  // SELECT then.
  Result<std::optional<BatchPtr>> string_eq_rows(const Projection& projection, const std::string& column,
                                                 const std::string& value, uint64_t limit, uint64_t offset);
  Result<std::optional<BatchPtr>> numeric_comparison_rows(const ExecutionContext& ctx, const Projection& projection,
                                                          const std::string& column,
                                                          const NumericComparison& comparison, uint64_t limit,
                                                          uint64_t offset);
  // `from`: the table's name as the statement the aggregates stand for
  // names it.
  Result<std::optional<BatchPtr>> numeric_comparison_aggregates(const ExecutionContext& ctx, const std::string& from,
                                                                const std::vector<sql::SelectColumn>& items,
                                                                const std::string& column,
                                                                const NumericComparison& comparison);

  // ---- stores (answer the new rows' ids, in the rows' order)

  // What a write of this table converts its values against.
  Result<storage::WriteShape> shape();
  // One row converted against `shape` (the shape the caller converted by:
  // no second read of the table's columns).
  Result<std::vector<uint64_t>> store_row(storage::ValueRow row, const storage::WriteShape& shape);
  // Rows one map each.
  Result<std::vector<uint64_t>> store_rows(std::vector<storage::ValueRow> rows);
  // Rows column by column. `reopen`: the next flush opens the table again.
  Result<std::vector<uint64_t>> store_columns(storage::TypedColumnBatch columns, bool reopen);
  // Rows appended to the pending-row log only; none when they do not fit it
  // exactly (the stores above take them then).
  Result<std::optional<std::vector<uint64_t>>> append_to_log(std::span<const storage::ValueRow> rows,
                                                             storage::LogStore mode);

  // ---- changes

  // How many of the ids were live rows, now deleted.
  Result<uint64_t> delete_ids(std::span<const int64_t> ids);
  // False when no live row has the id.
  Result<bool> replace(uint64_t id, const storage::ValueRow& row);
  // The column's type code when a numeric update may write it directly.
  Result<std::optional<storage::StorageTypeCode>> numeric_column(const std::string& column);
  // One answer per id: 1 updated, 0 no such row.
  Result<std::vector<int>> update_numeric(std::span<const int64_t> ids, const std::string& column,
                                          storage::StorageTypeCode code, std::span<const data::Value> values);
  // One change of the table's columns (ColumnChange).
  Status change_columns(const ColumnChange& change);
  // Whether the index catalog lists an index (also when it cannot be read).
  bool has_secondary_indexes() const;
  // `work` run under the table's exclusive file lock, as a write holds it:
  // for work beside storage that must not interleave with the table's
  // writes (a full-text index filled from its rows).
  Status with_write_hold(const std::function<Status()>& work);

  // ---- settings and lifecycle

  // The codec of new row groups (0 none, 1 LZ4, 2 Zstandard), and a new one
  // while the table holds no rows (false when it holds rows).
  Result<uint8_t> compression();
  Result<bool> set_compression(uint8_t codec);
  // Writes and folds everything pending of the table into its files.
  Status flush();

 private:
  friend class Session;
  TableRows(storage::Database& door, std::filesystem::path path, std::string name)
      : door_(door), path_(std::move(path)), name_(std::move(name)) {}

  storage::Database& door_;
  std::filesystem::path path_;
  std::string name_;
};

}  // namespace zarn::query

/*
 * Fills tables from the rows of a query. The query is first run to a finished Arrow batch, whose
 * cells become INSERT rows; these then go through the ordinary insert, a replacement of the whole
 * table, or a list of deletes and inserts committed together. Source columns, target names and row
 * cells are matched by position throughout, with partition keys after the query's columns, so
 * these lists must be built in the same order. Overwrites of a partition or of several tables
 * prepare and check the complete change under the write lock before they commit it.
 */
#include "query/executor/ddl/query_fills.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <unordered_set>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/ddl/create_drop_table.h"
#include "query/executor/ddl/table_replace.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/insert_rows.h"
#include "query/executor/dml/row_checks.h"
#include "query/executor/dml/update_delete.h"
#include "query/executor/txn/atomic_commit.h"
#include "storage/api/change_marks.h"
#include "storage/api/merged_reads.h"
#include "storage/api/names.h"
#include "storage/api/row_changes.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using data::Value;
using Batch = std::shared_ptr<arrow::RecordBatch>;
using storage::DataType;

// Runs the query to its end and returns its rows as one batch, before the callers change any
// table. An error of the query itself passes through unchanged; `refusal` prefixes the message
// only when the result cannot be turned into a batch.
Result<Batch> run_query(const sql::SqlStatement& query, const QueryPlace& place, std::string_view refusal) {
  ZARN_ASSIGN_OR_RETURN(ExecutionResult result, execute_statement(query, place.base_dir, place.default_table_path));
  auto batch = execution_result_to_batch(std::move(result));
  if (!batch.ok()) return invalid_data("{}: {}", refusal, batch.error().message);
  return batch;
}

// The batch's columns other than the source's row ids.
std::vector<int> source_columns(const arrow::RecordBatch& batch) {
  // Indexes stay in batch order. Callers use this one list for names, types and cells, which keeps
  // the three aligned.
  std::vector<int> out;
  for (int c = 0; c < batch.num_columns(); ++c)
    if (batch.schema()->field(c)->name() != "_id") out.push_back(c);
  return out;
}

std::vector<std::string> names_of(const arrow::RecordBatch& batch, const std::vector<int>& columns) {
  std::vector<std::string> out;
  for (int c : columns) out.push_back(batch.schema()->field(c)->name());
  return out;
}

// One INSERT row per batch row, followed by `trailing`. A cell that has no
// value form (a list, say) is refused: it must never be stored as NULL.
Result<std::vector<sql::InsertRow>> insert_rows_of(const arrow::RecordBatch& batch, const std::vector<int>& columns,
                                                   const std::vector<Value>& trailing = {}) {
  // Row r holds the cells of `columns` in order, then the trailing values: columns {1, 2} with
  // trailing {2024} give (cell 1, cell 2, 2024).
  std::vector<sql::InsertRow> rows(size_t(batch.num_rows()));
  for (int64_t r = 0; r < batch.num_rows(); ++r) {
    auto& row = rows[size_t(r)];
    for (int c : columns) {
      const arrow::Array& array = *batch.column(c);
      Value v = cell_value(array, r);
      // cell_value gives null both for a NULL cell and for a type it cannot express; the array's
      // own null flag tells the two apart. The row number in the message counts from 1.
      if (v.is_null() && !array.IsNull(r))
        return invalid_input("Cannot store {} value in column '{}' (row {})", array.type()->ToString(),
                             batch.schema()->field(c)->name(), r + 1);
      row.emplace_back(std::move(v));
    }
    for (const Value& v : trailing) row.emplace_back(v);
  }
  return rows;
}

// Column types for a table that an overwrite has to create. Types not named here, such as INT32 or
// BINARY, become String.
DataType overwrite_column_type(const arrow::DataType& t) {
  switch (t.id()) {
    case arrow::Type::BOOL: return DataType::Bool;
    case arrow::Type::INT64:
    case arrow::Type::UINT64: return DataType::Int64;
    case arrow::Type::DOUBLE: return DataType::Float64;
    default: return DataType::String;
  }
}

// Differs from the overwrite mapping only in keeping binary columns as Blob.
DataType create_as_column_type(const arrow::DataType& t) {
  if (t.id() == arrow::Type::BINARY || t.id() == arrow::Type::LARGE_BINARY) return DataType::Blob;
  return overwrite_column_type(t);
}

// Types a partition key's column from its literal, since the query's batch has no column for it. A
// NULL literal falls to String.
DataType literal_column_type(const Value& v) {
  switch (v.kind()) {
    case data::ValueKind::Bool: return DataType::Bool;
    case data::ValueKind::Int64: return DataType::Int64;
    case data::ValueKind::Float64: return DataType::Float64;
    default: return DataType::String;
  }
}

// `type_of` selects the mapping, so the overwrite and CREATE TABLE AS forms share this loop. The
// definitions follow the order of `columns`, the same order as names_of.
std::vector<sql::ColumnDef> column_defs_of(const arrow::RecordBatch& batch, const std::vector<int>& columns,
                                           DataType (*type_of)(const arrow::DataType&)) {
  std::vector<sql::ColumnDef> defs;
  for (int c : columns) defs.push_back({batch.schema()->field(c)->name(), type_of(*batch.column(c)->type()), {}});
  return defs;
}

// A select item the query itself names "_id" is a column asked for, not the
// source's row ids (which a new table never takes over): the name is
// refused as a column definition's would be.
Status check_chosen_names(const sql::SqlStatement& query) {
  const auto* select = query.as<sql::SelectStatement>();
  // A query that is not a plain SELECT statement passes without a check.
  if (!select) return ok_status();
  for (const sql::SelectColumn& column : select->columns) {
    // Only an alias written in the query is checked. "SELECT price AS _id" is refused, while a
    // bare "SELECT _id" passes here and is later left out by source_columns.
    const std::string* alias = nullptr;
    if (auto* c = column.as<sql::SelectColumn::ColumnAlias>()) alias = &c->alias;
    if (auto* a = column.as<sql::SelectColumn::Aggregate>(); a && a->alias) alias = &*a->alias;
    if (auto* e = column.as<sql::SelectColumn::Expression>(); e && e->alias) alias = &*e->alias;
    if (auto* w = column.as<sql::SelectColumn::WindowFunction>(); w && w->alias) alias = &*w->alias;
    if (alias) ZARN_TRY(storage::check_column_name(*alias));
  }
  return ok_status();
}

// The writes of an overwrite: the leaving rows deleted, the stored rows
// inserted (their ids are given when the change is applied).
void append_overwrite(std::vector<txn::BufferedWrite>& change, const std::vector<uint64_t>& leaving_ids,
                      std::vector<storage::ValueRow>& stored) {
  // Deletes are queued ahead of the inserts. The table name is not set here; callers must fill it
  // in before they commit.
  for (uint64_t id : leaving_ids) {
    txn::BufferedWrite w;
    w.kind = txn::BufferedWrite::Kind::Delete;
    w.row_id = id;
    change.push_back(std::move(w));
  }
  for (auto& row : stored) {
    txn::BufferedWrite w;
    // The values are moved out, so `stored` is spent afterwards. The kind keeps its default, and
    // execute_overwrite_branches counts each write that is not a Delete as an inserted row.
    for (auto& [column, value] : row)
      if (column != "_id") w.values.emplace(column, std::move(value));
    change.push_back(std::move(w));
  }
}

// In-memory tables are looked up by presence, file tables by the listing. A listing that fails
// answers false.
bool table_is_known(const fs::path& path) {
  if (storage::is_memory_table_path(path)) return storage::table_present(path);
  auto listed = storage::table_listed(path);
  return listed.ok() && *listed;
}

}  // namespace

Result<ExecutionResult> execute_insert_select(const fs::path& table_path, const std::string& table_name,
                                              const std::optional<std::vector<std::string>>& columns,
                                              const sql::SqlStatement& query, const QueryPlace& place) {
  ZARN_ASSIGN_OR_RETURN(Batch batch, run_query(query, place, "INSERT SELECT query must return a result set"));
  // An empty result writes nothing and returns before the target is opened or the column counts
  // are compared.
  if (batch->num_rows() == 0) return ExecutionResult::rows_affected(0);
  const std::vector<int> sources = source_columns(*batch);
  std::vector<std::string> targets;
  if (columns) {
    targets = *columns;
  } else {
    // Without a column list the targets are the table's columns in schema order. The read handle
    // lives only in this block and is released before the insert starts.
    ZARN_TRY(require_table(table_path, table_name));
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(table_path));
    for (const auto& column : table->column_schema()) targets.push_back(column.first);
  }
  // Columns are paired by position, not by name: SELECT b, a puts b into the first target column.
  if (sources.size() != targets.size())
    return invalid_input("INSERT SELECT returns {} columns but target has {} columns", sources.size(), targets.size());
  ZARN_ASSIGN_OR_RETURN(auto rows, insert_rows_of(*batch, sources));
  return execute_insert(table_path, table_name, targets, rows);
}

// Without a partition the whole table is replaced in one call. With one, the rows matching its
// keys are picked, the new rows are checked against those that stay, and both go into a single
// commit.
Result<ExecutionResult> execute_insert_overwrite(const fs::path& table_path, const std::string& table_name,
                                                 const std::vector<std::pair<std::string, Value>>& partition,
                                                 const sql::SqlStatement& query, const QueryPlace& place) {
  ZARN_ASSIGN_OR_RETURN(Batch batch, run_query(query, place, "INSERT OVERWRITE query must return rows"));
  const std::vector<int> sources = source_columns(*batch);
  std::vector<std::string> targets = names_of(*batch, sources);
  std::vector<Value> literals;
  // Keys and literals are appended in the same order, so each literal lands under its key in the
  // rows built below.
  for (const auto& [key, value] : partition) {
    targets.push_back(key);
    literals.push_back(value);
  }
  // The new table gets its columns in the same order as `targets`: the query's first, then the
  // partition keys.
  if (!table_is_known(table_path)) {
    auto defs = column_defs_of(*batch, sources, overwrite_column_type);
    for (const auto& [key, value] : partition) defs.push_back({key, literal_column_type(value), {}});
    ZARN_TRY(execute_create_table(table_path, table_name, defs, /*if_not_exists=*/false));
  }
  ZARN_ASSIGN_OR_RETURN(auto rows, insert_rows_of(*batch, sources, literals));
  if (partition.empty()) {
    // The callback converts and checks the rows against the storage and schema it is handed, and
    // the replacement itself supplies the count.
    ZARN_ASSIGN_OR_RETURN(uint64_t n, replace_table_rows(table_path, [&](storage::TableStorage& empty,
                                                                         const storage::TableSchema& schema) {
      return rows_to_store(table_path, empty, schema, targets, rows);
    }));
    return ExecutionResult::rows_affected(int64_t(n));
  }
  using E = sql::SqlExpr;
  // Joins the keys with AND, nesting to the left: (y = 2024, m = 5, d = 1) becomes ((y = 2024 AND
  // m = 5) AND d = 1).
  std::optional<E> where;
  for (const auto& [key, value] : partition) {
    E eq{E::BinaryOp{E::Ptr(E{E::Column{key}}), sql::BinaryOperator::Eq, E::Ptr(E{E::Literal{value}})}};
    // The old condition is moved into a temporary node first, and only then does emplace replace
    // it.
    if (where) where.emplace(E::BinaryOp{E::Ptr(std::move(*where)), sql::BinaryOperator::And, E::Ptr(std::move(eq))});
    else where.emplace(std::move(eq));
  }
  // Every new row is converted and checked, keys against the rows that stay,
  // before the partition is emptied: the insert that follows cannot be
  // refused once the old rows are gone.
  ZARN_TRY(require_table(table_path, table_name));
  // Held until the return, so the rows chosen, the checks and the commit all concern the same
  // state of the table.
  ZARN_ASSIGN_OR_RETURN(storage::TableWriteHold hold, storage::lock_table_for_write(table_path));
  std::vector<txn::BufferedWrite> change;
  {
    // The inner block closes the read handle before the commit; only `change` is carried out of
    // it.
    ZARN_ASSIGN_OR_RETURN(auto leaving, choose_delete_rows(table_path, table_name, where));
    // The ids are kept twice: the set tells rows_to_store which keys are being freed, so a new row
    // may reuse key 7 of a leaving row, and the list feeds the reference check and the deletes.
    std::unordered_set<uint64_t> replaced;
    std::vector<uint64_t> leaving_ids;
    for (const auto& row : leaving) {
      replaced.insert(row.id);
      leaving_ids.push_back(row.id);
    }
    ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(table_path));
    storage::TableSchema schema = *table->file_object().read_schema();
    ZARN_ASSIGN_OR_RETURN(auto stored, rows_to_store(table_path, *table, schema, targets, rows, replaced));
    // Leaving rows that other rows still refer to stop the statement here, before anything has
    // been written.
    ZARN_TRY(check_not_referenced(*table, table_path, table_name, leaving_ids));
    append_overwrite(change, leaving_ids, stored);
  }
  // The partition's rows leave and the new ones arrive in one change, all or
  // nothing across a crash.
  std::vector<txn::BufferedWrite*> writes;
  // The pointers refer into `change`, which must not grow or move until the commit has returned.
  for (auto& w : change) {
    w.table_name = table_name;
    writes.push_back(&w);
  }
  ZARN_TRY(apply_commit_atomically(table_path, writes));
  // Counts the inserted rows; the deleted ones are not included.
  return ExecutionResult::rows_affected(int64_t(rows.size()));
}

Result<ExecutionResult> execute_create_table_as(const fs::path& table_path, const std::string& table_name,
                                                const sql::SqlStatement& query, bool if_not_exists,
                                                const QueryPlace& place) {
  // Existence is settled before the query runs, so IF NOT EXISTS on a known table costs no query.
  if (table_is_known(table_path)) {
    if (if_not_exists) return ExecutionResult::rows_affected(0);
    // The catalog decides: a file it does not list is a leftover, replaced.
    if (storage::is_memory_table_path(table_path) || [&] {
          // A failed lookup counts as listed: when the catalog cannot answer, the statement is
          // refused instead of replacing the file.
          auto listed = storage::catalog_names_table(table_path);
          return !listed.ok() || *listed;
        }())
      return already_exists("Table '{}' already exists", table_name);
  }
  // This has to come before the rows are written, because source_columns would silently drop a
  // column that the query had named "_id".
  ZARN_TRY(check_chosen_names(query));
  ZARN_ASSIGN_OR_RETURN(Batch batch, run_query(query, place, "CTAS query must return a result set"));
  return write_batch_to_table_file(batch, table_path, table_name);
}

}  // namespace zarn::query

namespace zarn::query {

Result<ExecutionResult> write_batch_to_table_file(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                  const fs::path& table_path, const std::string& table_name) {
  // The destructor makes the cache forget the path on each way out, errors included. It keeps a
  // reference, so the caller's path must outlive the call.
  struct Forget {
    const fs::path& path;
    ~Forget() { evict_table_storage(path); }
  } forget{table_path};
  const std::vector<int> sources = source_columns(*batch);
  // Every cell converted before anything is made or written.
  ZARN_ASSIGN_OR_RETURN(auto rows, insert_rows_of(*batch, sources));
  // A bare file name has no parent, and create_directories on an empty path would fail. A
  // directory that already exists is not an error.
  if (!storage::is_memory_table_path(table_path) && table_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(table_path.parent_path(), ec);
    if (ec) return Error(ErrorKind::Io, ec.message());
  }
  // Covers the creation, the insert and the drop after a refused insert, so no other writer
  // holding this lock gets in between.
  ZARN_ASSIGN_OR_RETURN(storage::TableWriteHold hold, storage::lock_table_for_write(table_path));
  ZARN_TRY(execute_create_table(table_path, table_name, column_defs_of(*batch, sources, create_as_column_type),
                                /*if_not_exists=*/false));
  // An empty batch still leaves a new table with its columns.
  if (rows.empty()) return ExecutionResult::rows_affected(0);
  // The result is kept instead of returned at once, so that the drop can run first. The drop's own
  // result is ignored and the insert's error is the one reported.
  Result<ExecutionResult> stored = execute_insert(table_path, table_name, names_of(*batch, sources), rows);
  // A table whose rows are refused is not left behind.
  if (!stored.ok()) (void)execute_drop_table(table_path, table_name, /*if_exists=*/true);
  return stored;
}

namespace {

// The partition's rows (every row without one) leave, the new rows arrive:
// converted and checked, keys against the rows that stay, before anything
// is written.
Result<std::vector<txn::BufferedWrite>> overwrite_change(const OverwriteBranch& branch, const Batch& batch) {
  using E = sql::SqlExpr;
  // Only prepares the change. The caller must already hold the write lock and have created the
  // table, and it commits the returned writes itself.
  const std::vector<int> sources = source_columns(*batch);
  std::vector<std::string> targets = names_of(*batch, sources);
  std::vector<Value> literals;
  std::optional<E> where;
  // The pointer is followed without a test, so a branch without a partition must point to an empty
  // list, not null. `where` then stays unset and every row is chosen to leave.
  for (const auto& [key, value] : *branch.partition) {
    targets.push_back(key);
    literals.push_back(value);
    E eq{E::BinaryOp{E::Ptr(E{E::Column{key}}), sql::BinaryOperator::Eq, E::Ptr(E{E::Literal{value}})}};
    if (where) where.emplace(E::BinaryOp{E::Ptr(std::move(*where)), sql::BinaryOperator::And, E::Ptr(std::move(eq))});
    else where.emplace(std::move(eq));
  }
  ZARN_ASSIGN_OR_RETURN(auto rows, insert_rows_of(*batch, sources, literals));
  ZARN_TRY(require_table(branch.table_path, branch.table_name));
  ZARN_ASSIGN_OR_RETURN(auto leaving, choose_delete_rows(branch.table_path, branch.table_name, where));
  // These are the rows whose keys the new ones may take over; they are left out of the key check
  // in rows_to_store.
  std::unordered_set<uint64_t> replaced;
  std::vector<uint64_t> leaving_ids;
  for (const auto& row : leaving) {
    replaced.insert(row.id);
    leaving_ids.push_back(row.id);
  }
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(branch.table_path));
  storage::TableSchema schema = *table->file_object().read_schema();
  ZARN_ASSIGN_OR_RETURN(auto stored, rows_to_store(branch.table_path, *table, schema, targets, rows, replaced));
  ZARN_TRY(check_not_referenced(*table, branch.table_path, branch.table_name, leaving_ids));
  std::vector<txn::BufferedWrite> change;
  append_overwrite(change, leaving_ids, stored);
  // Completes the writes from append_overwrite, which leaves the table name unset.
  for (auto& w : change) w.table_name = branch.table_name;
  return change;
}

}  // namespace

// Works in stages over all branches: queries, locks, missing tables, prepared changes, one commit.
// A failure at any stage before the commit leaves the rows of existing tables untouched. The
// branches are taken by value because they are reordered.
Result<ExecutionResult> execute_overwrite_branches(std::vector<OverwriteBranch> branches, const QueryPlace& place) {
  // Sorting fixes the lock order, so two statements over the same tables cannot each wait for the
  // other: targets b and a are locked as a, then b. It also puts equal paths side by side for the
  // duplicate test below.
  std::sort(branches.begin(), branches.end(),
            [](const OverwriteBranch& a, const OverwriteBranch& b) { return a.table_path < b.table_path; });
  for (size_t i = 1; i < branches.size(); ++i)
    if (branches[i].table_path == branches[i - 1].table_path)
      return invalid_input("Hive multi-table INSERT writes table '{}' in more than one branch", branches[i].table_name);
  // Every query reads the source before any table changes.
  std::vector<Batch> batches;
  // batches[i] belongs to branches[i], so the branches must not be reordered after this point.
  for (const auto& branch : branches)
  {
    ZARN_ASSIGN_OR_RETURN(Batch batch, run_query(*branch.query, place, "INSERT OVERWRITE query must return rows"));
    batches.push_back(std::move(batch));
  }
  // Kept outside the lambda below, so the locks are still held while the tables of a failed
  // statement are dropped.
  std::vector<storage::TableWriteHold> holds;
  for (const auto& branch : branches) {
    if (!storage::is_memory_table_path(branch.table_path) && branch.table_path.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(branch.table_path.parent_path(), ec);
      if (ec) return Error(ErrorKind::Io, ec.message());
    }
    ZARN_ASSIGN_OR_RETURN(storage::TableWriteHold hold, storage::lock_table_for_write(branch.table_path));
    holds.push_back(std::move(hold));
  }
  // Records only the tables created by this call, so that a failure never drops one that was there
  // before. The pointers rely on `branches` no longer changing.
  std::vector<const OverwriteBranch*> made;
  // A lambda, so that an early return from the macros inside ends up in `outcome` and the cleanup
  // after it still runs.
  auto outcome = [&]() -> Result<ExecutionResult> {
    for (size_t i = 0; i < branches.size(); ++i) {
      const OverwriteBranch& branch = branches[i];
      if (table_is_known(branch.table_path)) continue;
      auto defs = column_defs_of(*batches[i], source_columns(*batches[i]), overwrite_column_type);
      for (const auto& [key, value] : *branch.partition) defs.push_back({key, literal_column_type(value), {}});
      ZARN_TRY(execute_create_table(branch.table_path, branch.table_name, defs, /*if_not_exists=*/false));
      made.push_back(&branch);
    }
    // Each branch's change is complete before the first is committed, so a refused row in the last
    // branch also stops the others.
    std::vector<std::vector<txn::BufferedWrite>> changes;
    for (size_t i = 0; i < branches.size(); ++i) {
      ZARN_ASSIGN_OR_RETURN(auto change, overwrite_change(branches[i], batches[i]));
      changes.push_back(std::move(change));
    }
    std::vector<TableWrites> tables;
    int64_t inserted = 0;
    for (size_t i = 0; i < branches.size(); ++i) {
      std::vector<txn::BufferedWrite*> writes;
      for (auto& w : changes[i]) {
        writes.push_back(&w);
        // A branch that deletes 3 rows and inserts 5 adds 5 to the answer.
        if (w.kind != txn::BufferedWrite::Kind::Delete) ++inserted;
      }
      tables.emplace_back(branches[i].table_path, std::move(writes));
    }
    // One call takes the writes of all tables, which is what makes the branches succeed or fail
    // together.
    ZARN_TRY(apply_commits_atomically(tables));
    return ExecutionResult::rows_affected(inserted);
  }();
  if (!outcome.ok())
    for (const OverwriteBranch* branch : made)
      (void)execute_drop_table(branch->table_path, branch->table_name, /*if_exists=*/true);
  // After a failure this is still the original error, since the results of the drops are ignored.
  return outcome;
}

}  // namespace zarn::query

/*
 * Builds a table's contents as one transaction sees them and runs a SELECT over that copy. The
 * transaction's buffered writes are copied out of its context, the stored rows are read into one
 * Arrow batch, and the batch is corrected in memory, then entered under a private table name that
 * replaces the one in the FROM clause. The table is noted in the transaction before its rows are
 * read, and that order must hold: a change by another process between the two would otherwise
 * escape the check at COMMIT. With no writes for the table and no version chains, no copy is made
 * and the stored table is read directly.
 */
#include "query/executor/txn/select_in_txn.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api.h>
#include <arrow/scalar.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "query/executor/core/materialized_tables.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/dml/update_delete.h"
#include "query/executor/select/projection.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"
#include "txn/manager.h"

namespace zarn::query {

namespace {

namespace fs = std::filesystem;
using data::Value;

// Keeps the private table names of several SELECTs of one transaction apart, since the process id
// and transaction id alone would repeat.
std::atomic<uint64_t> private_counter{0};
using data::ValueKind;
using txn::BufferedWrite;
using txn::RowValues;

// The status text is passed as an argument, not as the format, so braces inside it are not read as
// placeholders.
Error arrow_failure(const arrow::Status& st) { return invalid_data("{}", st.ToString()); }

// A stored vector as a scalar of a list column of float32 (how vector
// columns read); null for other types.
std::shared_ptr<arrow::Scalar> vector_scalar(const Value::Bytes& bytes, const std::shared_ptr<arrow::DataType>& type) {
  const arrow::Type::type id = type->id();
  if (id != arrow::Type::FIXED_SIZE_LIST && id != arrow::Type::LIST && id != arrow::Type::LARGE_LIST) return nullptr;
  // The cast is valid because the check above let just list types through. The element type
  // matters too, as the bytes are read as 4-byte floats; a null here sends the caller on to a
  // binary scalar.
  if (static_cast<const arrow::BaseListType&>(*type).value_type()->id() != arrow::Type::FLOAT) return nullptr;
  arrow::FloatBuilder floats(memory::arrow_pool());
  // Takes whole floats only: 12 bytes give 3 elements, and 14 bytes give 3 as well, the last 2
  // being ignored. The copy through memcpy does not depend on how the bytes are aligned.
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    float f;
    std::memcpy(&f, bytes.data() + i, 4);
    if (!floats.Append(f).ok()) return nullptr;
  }
  std::shared_ptr<arrow::Array> values;
  if (!floats.Finish(&values).ok()) return nullptr;
  if (id == arrow::Type::FIXED_SIZE_LIST) {
    // A fixed-size list accepts just its own length: 12 bytes for a list of 4 make 3 floats, so no
    // vector scalar is built. The variable-length lists below take any count, zero included.
    if (values->length() != static_cast<const arrow::FixedSizeListType&>(*type).list_size()) return nullptr;
    return std::make_shared<arrow::FixedSizeListScalar>(values, type);
  }
  if (id == arrow::Type::LIST) return std::make_shared<arrow::ListScalar>(values, type);
  return std::make_shared<arrow::LargeListScalar>(values, type);
}

// The value as a scalar of the column's type; null when it cannot be one.
std::shared_ptr<arrow::Scalar> scalar_of(const Value& v, const std::shared_ptr<arrow::DataType>& type) {
  // The null carries the column's type because AppendScalar refuses a scalar whose type differs
  // from the builder's.
  if (v.is_null()) return arrow::MakeNullScalar(type);
  std::shared_ptr<arrow::Scalar> plain;
  switch (v.kind()) {
    case ValueKind::Bool: plain = std::make_shared<arrow::BooleanScalar>(v.as_bool()); break;
    case ValueKind::Float32: plain = std::make_shared<arrow::FloatScalar>(v.as_float32()); break;
    case ValueKind::Float64: plain = std::make_shared<arrow::DoubleScalar>(v.as_float64()); break;
    case ValueKind::String: plain = std::make_shared<arrow::StringScalar>(v.as_string()); break;
    case ValueKind::Binary:  // a vector read back as its bytes
    case ValueKind::Blob:
    case ValueKind::FixedList: {
      const auto& bytes = v.as_bytes();
      if (auto vector = vector_scalar(bytes, type)) return vector;
      plain = std::make_shared<arrow::BinaryScalar>(
          arrow::Buffer::FromString(std::string(bytes.begin(), bytes.end())));
      break;
    }
    case ValueKind::Date: plain = std::make_shared<arrow::Date32Scalar>(v.as_date()); break;
    case ValueKind::Timestamp:
      // The integer is placed under the column's timestamp type as it is, so it counts in that
      // type's unit. For a column of another type it goes on as a plain int64 and is cast below.
      if (type->id() == arrow::Type::TIMESTAMP) return std::make_shared<arrow::TimestampScalar>(v.as_timestamp(), type);
      plain = std::make_shared<arrow::Int64Scalar>(v.as_timestamp());
      break;
    default:
      // UInt64 is handled before exact_int64 so that values above 9223372036854775807, which int64
      // cannot hold, keep their full range. A value with no exact integer goes on as its text,
      // which the cast below parses.
      if (v.kind() == ValueKind::UInt64) {
        plain = std::make_shared<arrow::UInt64Scalar>(v.as_uint64());
      } else if (auto n = data::exact_int64(v)) {
        plain = std::make_shared<arrow::Int64Scalar>(*n);
      } else {
        plain = std::make_shared<arrow::StringScalar>(v.fmt());
      }
  }
  if (plain->type->Equals(*type)) return plain;
  // A failed cast gives a typed null and no error: the text "abc" for an integer column reads as
  // null. No path returns a null pointer, and values_to_array relies on that when it dereferences
  // the result.
  auto cast = plain->CastTo(type);
  return cast.ok() ? *cast : arrow::MakeNullScalar(type);
}

Result<std::shared_ptr<arrow::Array>> values_to_array(const std::shared_ptr<arrow::DataType>& type,
                                                      const std::vector<Value>& values) {
  // The builder is made from the field's own type, so the rebuilt array fits the schema that the
  // finished batch reuses.
  std::unique_ptr<arrow::ArrayBuilder> builder;
  if (auto st = arrow::MakeBuilder(memory::arrow_pool(), type, &builder); !st.ok()) return arrow_failure(st);
  for (const auto& v : values)
    if (auto st = builder->AppendScalar(*scalar_of(v, type)); !st.ok()) return arrow_failure(st);
  std::shared_ptr<arrow::Array> out;
  if (auto st = builder->Finish(&out); !st.ok()) return arrow_failure(st);
  return out;
}

// Takes int64 or uint64 arrays only: the last cast is unchecked, and rows_seen passes no other
// type. A signed id is reinterpreted, so -1 becomes 18446744073709551615. A null id gives none,
// and its row is then kept as stored.
std::optional<uint64_t> id_at(const arrow::Array& ids, int64_t row) {
  if (ids.IsNull(row)) return std::nullopt;
  if (ids.type_id() == arrow::Type::INT64) return uint64_t(static_cast<const arrow::Int64Array&>(ids).Value(row));
  return static_cast<const arrow::UInt64Array&>(ids).Value(row);
}

// The plain table the statement reads, if it reads one.
std::optional<fs::path> source_table(const sql::SelectStatement& stmt, const fs::path& base_dir,
                                     const fs::path& default_table_path) {
  if (stmt.from)
    if (auto* t = stmt.from->as<sql::FromItem::Table>())
      return resolve_table_path(t->table, base_dir, default_table_path);
  return std::nullopt;
}

// The table's rows as this transaction sees them: its own buffered inserts,
// updates and deletes applied, and rows committed after it began shown as
// they were when it began.
Result<std::shared_ptr<arrow::RecordBatch>> rows_seen(std::shared_ptr<arrow::RecordBatch> batch,
                                                      const std::vector<BufferedWrite>& writes,
                                                      const txn::VersionStore& store, bool versions,
                                                      uint64_t start_ts) {
  // Splitting the writes by kind once leaves only lookups by id for each stored row. The updates
  // of a row stay in buffered order because the later one must win: a=1 followed by a=2 has to
  // show 2.
  std::set<uint64_t> deleted;
  std::unordered_map<uint64_t, std::vector<const RowValues*>> updates;
  std::vector<const BufferedWrite*> inserts;
  for (const auto& w : writes) {
    if (w.kind == BufferedWrite::Kind::Delete) deleted.insert(w.row_id);
    if (w.kind == BufferedWrite::Kind::Update) updates[w.row_id].push_back(&w.values);
    if (w.kind == BufferedWrite::Kind::Insert) inserts.push_back(&w);
  }

  // Decoding comes before the schema is taken, so that the schema names the plain types in which
  // the columns are rebuilt.
  batch = decode_dictionary_columns(batch);
  const auto& schema = batch->schema();
  const int ncols = batch->num_columns();
  std::unordered_map<std::string, int> column_at;
  // If two columns share a name, emplace keeps the first position and corrections go to that one.
  for (int c = 0; c < ncols; ++c) column_at.emplace(schema->field(c)->name(), c);
  std::shared_ptr<arrow::Array> ids;
  // Without an _id column of a 64-bit integer type, ids stays null and no delete, version or
  // update can be matched to a stored row. Those rows are kept as they are, and buffered inserts
  // still follow them.
  if (auto it = column_at.find("_id"); it != column_at.end()) {
    auto type = batch->column(it->second)->type_id();
    if (type == arrow::Type::INT64 || type == arrow::Type::UINT64) ids = batch->column(it->second);
  }

  std::vector<std::vector<Value>> out(static_cast<size_t>(ncols));
  // Columns no correction changes are carried by taking their kept cells, so
  // they keep every type exactly; the others are rebuilt from values.
  std::vector<bool> changed(static_cast<size_t>(ncols), false);
  // Positions of the stored rows that remain. Take uses them for the unchanged columns, which
  // keeps these in step with the rebuilt ones.
  std::vector<int64_t> kept;
  // Overwrites the named cells and leaves the others alone. Names the table lacks are skipped, and
  // so is _id, by which rows are matched. One written cell marks its column as changed for the
  // whole batch, even if the value is the same.
  auto set_cells = [&](std::vector<Value>& row, const RowValues& values) {
    for (const auto& [name, value] : values)
      if (auto it = column_at.find(name); it != column_at.end() && name != "_id") {
        row[size_t(it->second)] = value;
        changed[size_t(it->second)] = true;
      }
  };
  for (int64_t r = 0; r < batch->num_rows(); ++r) {
    std::vector<Value> row(static_cast<size_t>(ncols));
    // Every cell is read, because a later row or an insert may still mark a column as changed, and
    // the column must then be rebuilt from its first row on.
    for (int c = 0; c < ncols; ++c) row[size_t(c)] = cell_value(*batch->column(c), r);
    if (ids) {
      if (auto id = id_at(*ids, r)) {
        // The transaction's own deletes come first: such a row is gone for it, whatever others
        // committed since.
        if (deleted.contains(*id)) continue;
        // Only a commit after the start is undone: the table also holds
        // writes made outside transactions, which no version records.
        if (versions && store.latest_version(*id) && store.changed_after(*id, start_ts)) {
          // No version at the start means that the row did not exist then, so it is left out.
          // Otherwise the old cells go back over the stored ones: with a start at 10 and a commit
          // at 12 that turned a=3 into a=5, the row shows a=3 again.
          auto then = store.version_at(*id, start_ts);
          if (!then) continue;
          set_cells(row, *then);
        }
        // Own updates are laid over the version's cells, not under them, or the older values would
        // hide what the transaction itself wrote.
        if (auto it = updates.find(*id); it != updates.end())
          for (const RowValues* values : it->second) set_cells(row, *values);
      }
    }
    // kept and every column of out grow by one together, so index i means the same row in each of
    // them.
    kept.push_back(r);
    for (int c = 0; c < ncols; ++c) out[size_t(c)].push_back(std::move(row[size_t(c)]));
  }
  // Counts the inserts that are really added, as it sizes the null tail of the unchanged columns:
  // 3 buffered inserts with 1 deleted again give 2.
  size_t inserted = 0;
  for (const BufferedWrite* w : inserts) {
    // Later statements of the transaction may have changed or deleted it.
    if (deleted.contains(w->row_id)) continue;
    ++inserted;
    std::vector<Value> row(static_cast<size_t>(ncols));
    // The insert's own cells go in first, then later updates of the same row id in the order they
    // were buffered.
    set_cells(row, w->values);
    if (auto it = updates.find(w->row_id); it != updates.end())
      for (const RowValues* values : it->second) set_cells(row, *values);
    // set_cells skips _id, so it is filled here with the id reserved when the insert was buffered.
    // This also marks the column as changed, so one insert causes all of _id to be rebuilt from
    // values.
    if (auto it = column_at.find("_id"); it != column_at.end()) {
      row[size_t(it->second)] = Value::int64(int64_t(w->row_id));
      changed[size_t(it->second)] = true;
    }
    for (int c = 0; c < ncols; ++c) out[size_t(c)].push_back(std::move(row[size_t(c)]));
  }
  std::shared_ptr<arrow::Array> kept_rows;
  {
    arrow::Int64Builder b(memory::arrow_pool());
    if (auto st = b.AppendValues(kept); !st.ok()) return arrow_failure(st);
    if (auto st = b.Finish(&kept_rows); !st.ok()) return arrow_failure(st);
  }
  // Placed ahead of the loop because Take runs through Arrow's compute functions.
  ZARN_TRY(ensure_arrow_compute());
  std::vector<std::shared_ptr<arrow::Array>> columns;
  for (int c = 0; c < ncols; ++c) {
    const auto& type = schema->field(c)->type();
    // The values of a changed column already cover the kept rows and the inserts, so nothing has
    // to be joined on.
    if (changed[size_t(c)]) {
      ZARN_ASSIGN_OR_RETURN(auto array, values_to_array(type, out[size_t(c)]));
      columns.push_back(std::move(array));
      continue;
    }
    auto taken = arrow::compute::Take(*batch->column(c), *kept_rows);
    if (!taken.ok()) return arrow_failure(taken.status());
    // No insert set a cell of this column, or it would be marked as changed, so the inserted rows
    // get nulls here. With 5 kept rows and 2 inserts, both kinds of column end up with 7 cells.
    auto nulls = arrow::MakeArrayOfNull(type, int64_t(inserted), memory::arrow_pool());
    if (!nulls.ok()) return arrow_failure(nulls.status());
    auto joined = arrow::Concatenate({*taken, *nulls}, memory::arrow_pool());
    if (!joined.ok()) return arrow_failure(joined.status());
    columns.push_back(std::move(*joined));
  }
  // Columns all hold kept plus inserted cells, so the first gives the row count. A batch without
  // columns has none to ask and counts 0.
  const int64_t rows = ncols > 0 ? columns[0]->length() : 0;
  return arrow::RecordBatch::Make(schema, rows, std::move(columns));
}

// The quantized cells of inserted and updated rows, derived from their source
// vectors as COMMIT derives them.
Status derive_quantized_cells(const storage::TableSchema& schema, std::vector<BufferedWrite>& writes) {
  if (schema.vector_derivations.empty()) return ok_status();
  for (BufferedWrite& w : writes) {
    // A delete brings no new vector to derive from.
    if (w.kind == BufferedWrite::Kind::Delete) continue;
    std::vector<storage::CellUpdate> cells;
    // The cells are copied to a list that add_derived_cells extends, and the whole list is written
    // back, a derived cell replacing one of the same name. The writes are the reader's copy, so
    // the transaction's buffer is not altered.
    for (const auto& [name, value] : w.values) cells.push_back({name, w.row_id, value});
    ZARN_TRY(add_derived_cells(schema, cells));
    for (auto& c : cells) w.values.insert_or_assign(std::move(c.column), std::move(c.value));
  }
  return ok_status();
}

}  // namespace

namespace {

// The transaction's writes of the table and its start, the table noted as
// read: a change by another process is then caught at COMMIT.
Status writes_of_table(uint64_t txn_id, const std::string& table, std::vector<BufferedWrite>& writes,
                       uint64_t& start_ts) {
  // The writes are copied so that the table can be read after the callback has returned. Tables
  // are compared as exact strings, so the argument must have the form the buffered writes carry,
  // the resolved path's string().
  return txn::with_active_txn(txn_id, [&](txn::TxnContext& t) {
    txn::note_table(t, table);
    start_ts = t.start_ts;
    for (const auto& w : t.writes)
      if (w.table == table) writes.push_back(w);
    return ok_status();
  });
}

Result<std::shared_ptr<arrow::RecordBatch>> view_of(const fs::path& path, std::vector<BufferedWrite> writes,
                                                    const txn::VersionStore& store, bool versions,
                                                    uint64_t start_ts) {
  ZARN_ASSIGN_OR_RETURN(auto stored, storage::open_table_for_read(path));
  // Derivation precedes the overlay; otherwise an updated source vector would appear beside the
  // quantized cell of its old value.
  ZARN_TRY(derive_quantized_cells(*stored->file_object().read_schema(), writes));
  ZARN_ASSIGN_OR_RETURN(auto rows, storage::read_rows_to_arrow(*stored, std::nullopt, 0, std::nullopt));
  return rows_seen(std::move(rows), writes, store, versions, start_ts);
}

}  // namespace

Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> table_seen_in_txn(uint64_t txn_id,
                                                                             const fs::path& path) {
  std::vector<BufferedWrite> writes;
  uint64_t start_ts = 0;
  // The table is noted even when the answer turns out to be none, since the caller then reads the
  // stored rows itself.
  ZARN_TRY(writes_of_table(txn_id, path.string(), writes, start_ts));
  auto store = txn::version_store_for_table(path.string());
  const bool versions = store->chain_count() > 0;
  // None means that the stored rows can be used as they are, which spares a full copy. It is
  // distinct from a failure, which arrives as an error.
  if (writes.empty() && !versions) return std::optional<std::shared_ptr<arrow::RecordBatch>>();
  ZARN_ASSIGN_OR_RETURN(auto rows, view_of(path, std::move(writes), *store, versions, start_ts));
  return std::optional(std::move(rows));
}

Result<ExecutionResult> select_in_txn(uint64_t txn_id, sql::SelectStatement stmt, const fs::path& base_dir,
                                      const fs::path& default_table_path) {
  const std::optional<fs::path> source = source_table(stmt, base_dir, default_table_path);
  if (!source) {
    // The empty callback is there for its status alone: this path uses nothing from the
    // transaction, so one that is no longer active would go unreported.
    ZARN_TRY(txn::with_active_txn(txn_id, [](txn::TxnContext&) { return ok_status(); }));
    return execute_statement(sql::SqlStatement(std::move(stmt)), base_dir, default_table_path);
  }
  // The statement runs over the table's rows as the transaction sees them,
  // so its WHERE, grouping, ordering and projection see the same rows.
  ZARN_ASSIGN_OR_RETURN(auto rows, table_seen_in_txn(txn_id, *source));
  if (!rows) return execute_statement(sql::SqlStatement(std::move(stmt)), base_dir, default_table_path);
  // For process 4711, transaction 9 and a counter at 0 the name is __txn_4711_9_0.
  const std::string private_name = "__txn_" + std::to_string(::getpid()) + "_" + std::to_string(txn_id) + "_" +
                                   std::to_string(private_counter.fetch_add(1));
  // The private name is resolved with the same directories that the statement gets below, so both
  // arrive at the same path. The entry lives until the function returns, past the execution that
  // reads it.
  ScopedMaterializedTable entry(resolve_table_path(private_name, base_dir, default_table_path));
  entry.set(std::move(*rows));
  // std::get cannot throw here, as a source path exists only when the FROM item is a plain table.
  auto& from = std::get<sql::FromItem::Table>(stmt.from->source);
  // The alias lets column references keep working: t.a in a query on t still resolves once the
  // table name is replaced. It must be computed before the next assignment, which overwrites the
  // object that from refers to.
  std::string alias = from.alias.value_or(std::string(strip_table_qualifier(from.table)));
  stmt.from->source = sql::FromItem::Table{private_name, std::move(alias)};
  return execute_statement(sql::SqlStatement(std::move(stmt)), base_dir, default_table_path);
}

}  // namespace zarn::query

// The session's row methods over one table: each is the storage door's
// operation of the table's handle, made at the call.
#include "query/session/row_methods.h"

#include "storage/api/blobs.h"
#include "storage/api/database.h"
#include "storage/api/table.h"
#include "storage/api/vectors.h"

namespace zarn::query {

namespace {

// Every method below asks the door for a handle again, from the same path and name, and drops it
// when the method returns. No handle is kept in the object, so state that must outlast a call
// cannot live in one.
storage::Table handle(storage::Database& door, const std::filesystem::path& path, const std::string& name) {
  return door.table(path, name);
}

}  // namespace

// An open that fails is answered as a success holding no batch, so the caller sees "no answer
// here" and not the open's error. An error of the read itself, once the table is open, is passed
// on.
Result<std::optional<BatchPtr>> TableRows::string_eq_rows(const Projection& projection, const std::string& column,
                                                          const std::string& value, uint64_t limit, uint64_t offset) {
  auto opened = handle(door_, path_, name_).open();
  if (!opened.ok()) return std::optional<BatchPtr>();
  // The `query::` is needed: inside this member the bare name finds the member itself, which hides
  // the free function of the same name. `opened` stays in scope until the read has returned.
  return query::string_eq_rows(**opened, projection, column, value, limit, offset);
}

// Takes a failed open as string_eq_rows does. The free function gets the path and name as well as
// the opened table.
Result<std::optional<BatchPtr>> TableRows::numeric_comparison_rows(const ExecutionContext& ctx,
                                                                   const Projection& projection,
                                                                   const std::string& column,
                                                                   const NumericComparison& comparison,
                                                                   uint64_t limit, uint64_t offset) {
  auto opened = handle(door_, path_, name_).open();
  if (!opened.ok()) return std::optional<BatchPtr>();
  return query::numeric_comparison_rows(ctx, **opened, path_, name_, projection, column, comparison, limit, offset);
}

// Here too a failed open gives an empty optional. The caller's `from` is handed on, and `name_`
// serves for the handle alone.
Result<std::optional<BatchPtr>> TableRows::numeric_comparison_aggregates(const ExecutionContext& ctx,
                                                                         const std::string& from,
                                                                         const std::vector<sql::SelectColumn>& items,
                                                                         const std::string& column,
                                                                         const NumericComparison& comparison) {
  auto opened = handle(door_, path_, name_).open();
  if (!opened.ok()) return std::optional<BatchPtr>();
  return query::numeric_comparison_aggregates(ctx, **opened, path_, from, items, column, comparison);
}

Result<std::vector<std::optional<storage::Row>>> TableRows::lookup(std::span<const uint64_t> ids) {
  return handle(door_, path_, name_).lookup(ids);
}

// The outer optional adds an outcome that lookup does not have: no list at all, which differs from
// a list whose entries are empty.
Result<std::optional<std::vector<std::optional<storage::Row>>>> TableRows::read_opened(
    std::span<const uint64_t> ids) {
  return handle(door_, path_, name_).read_opened(ids);
}

// With no Result in the return type, an error cannot be told from an absent row here; a caller
// that needs the difference has lookup.
std::optional<storage::Row> TableRows::peek(uint64_t id) { return handle(door_, path_, name_).peek(id); }

FastPath<std::shared_ptr<arrow::RecordBatch>> TableRows::read_ids_column_wise(std::span<const uint64_t> ids,
                                                                              const std::vector<std::string>* names,
                                                                              std::vector<std::string>& order) {
  // The constant exists on the storage table and again on this side. Changing one alone stops the
  // build here instead of letting the two drift apart at run time.
  static_assert(kColumnWiseIds == storage::Table::kColumnWiseIds);
  return handle(door_, path_, name_).read_ids_column_wise(ids, names, order);
}

Result<uint64_t> TableRows::row_count() { return handle(door_, path_, name_).row_count(); }
Result<uint64_t> TableRows::open_row_count() { return handle(door_, path_, name_).open_row_count(); }
Result<ColumnTypes> TableRows::column_types() { return handle(door_, path_, name_).column_types(); }

Result<std::optional<storage::StorageTypeCode>> TableRows::column_code(const std::string& column) {
  return handle(door_, path_, name_).column_code(column);
}

// Being const covers this object's own state; the door is still handed to `handle` as a mutable
// reference.
uint64_t TableRows::epoch() const { return handle(door_, path_, name_).epoch(); }
bool TableRows::holds_pending(bool memory_rows) { return handle(door_, path_, name_).holds_pending(memory_rows); }
uint64_t TableRows::memory_bytes() { return handle(door_, path_, name_).memory_bytes(); }

// An empty optional and an empty byte vector are different answers: no value as against a value of
// zero bytes.
Result<std::optional<std::vector<uint8_t>>> TableRows::blob_cell(const std::string& column, uint64_t id) {
  storage::Table table = handle(door_, path_, name_);
  return storage::read_blob_cell(table, column, id);
}

Result<std::vector<std::optional<std::vector<uint8_t>>>> TableRows::blob_cells(const std::string& column,
                                                                              std::span<const uint64_t> ids) {
  storage::Table table = handle(door_, path_, name_);
  return storage::read_blob_cells(table, column, ids);
}

Result<std::vector<std::vector<storage::VectorMatch>>> TableRows::vector_topk(
    const std::string& column, std::span<const compute::PreparedQuery> queries, uint64_t k) {
  storage::Table table = handle(door_, path_, name_);
  return storage::vector_topk(table, column, queries, k);
}

// `source` and `accelerator` share a type, as do `k` and `candidate_k`, so a call that swaps
// either pair still compiles. Keep the order when changing a caller.
Result<std::vector<storage::VectorMatch>> TableRows::vector_rescore(const std::string& source,
                                                                   const std::string& accelerator,
                                                                   const compute::PreparedQuery& query, uint64_t k,
                                                                   uint64_t candidate_k) {
  storage::Table table = handle(door_, path_, name_);
  return storage::vector_rescore(table, source, accelerator, query, k, candidate_k);
}

Result<storage::WriteShape> TableRows::shape() { return handle(door_, path_, name_).shape(); }

// The shape comes from the caller, who can get one from shape(); it is not fetched again for the
// row. The row is taken by value and moved on, so a caller that is done with it can move it in and
// spare a copy.
Result<std::vector<uint64_t>> TableRows::store_row(storage::ValueRow row, const storage::WriteShape& shape) {
  return handle(door_, path_, name_).store_row(std::move(row), shape);
}

Result<std::vector<uint64_t>> TableRows::store_rows(std::vector<storage::ValueRow> rows) {
  return handle(door_, path_, name_).store_rows(std::move(rows));
}

Result<std::vector<uint64_t>> TableRows::store_columns(storage::TypedColumnBatch columns, bool reopen) {
  return handle(door_, path_, name_).store_columns(std::move(columns), reopen);
}

// Rows are borrowed, not taken over as in store_rows, so the caller still has them if the answer
// is an empty optional.
Result<std::optional<std::vector<uint64_t>>> TableRows::append_to_log(std::span<const storage::ValueRow> rows,
                                                                      storage::LogStore mode) {
  return handle(door_, path_, name_).append_to_log(rows, mode);
}

// Ids are signed here, unlike the unsigned ones of lookup and replace, and go on without a
// conversion or range test.
Result<uint64_t> TableRows::delete_ids(std::span<const int64_t> ids) {
  return handle(door_, path_, name_).delete_ids(ids);
}

Result<bool> TableRows::replace(uint64_t id, const storage::ValueRow& row) {
  return handle(door_, path_, name_).replace(id, row);
}

Result<std::optional<storage::StorageTypeCode>> TableRows::numeric_column(const std::string& column) {
  return handle(door_, path_, name_).numeric_column(column);
}

// The column's type code is supplied by the caller, and numeric_column is the method that answers
// one for a column name.
Result<std::vector<int>> TableRows::update_numeric(std::span<const int64_t> ids, const std::string& column,
                                                   storage::StorageTypeCode code,
                                                   std::span<const data::Value> values) {
  return handle(door_, path_, name_).update_numeric(ids, column, code, values);
}

// Which fields of the change count depends on its kind: `column` is read for all five, `other` for
// Rename and AddQuantized, `type` for Add and AddQuantized. What the remaining fields hold is
// ignored.
Status TableRows::change_columns(const ColumnChange& change) {
  storage::Table table = handle(door_, path_, name_);
  switch (change.kind) {
    case ColumnChange::Kind::Add:
      return table.add_column(change.column, change.type);
    case ColumnChange::Kind::Rename:
      return table.rename_column(change.column, change.other);
    case ColumnChange::Kind::Drop:
      return table.drop_column(change.column);
    case ColumnChange::Kind::AddQuantized:
      return table.add_quantized_column(change.column, change.other, change.type);
    case ColumnChange::Kind::DropQuantized:
      return table.drop_quantized_column(change.column);
  }
  // Each case above returns, so this is reached by a kind that has no case, such as an enumerator
  // added later. It then yields an error instead of running off the end of the function.
  return invalid_input("unknown column change");
}

bool TableRows::has_secondary_indexes() const { return handle(door_, path_, name_).has_secondary_indexes(); }

// The handle is a temporary that lives until the whole call ends, so it outlasts `work`. Methods
// of this class called from inside `work` make handles of their own.
Status TableRows::with_write_hold(const std::function<Status()>& work) {
  return handle(door_, path_, name_).with_write_hold(work);
}

Result<uint8_t> TableRows::compression() { return handle(door_, path_, name_).compression(); }
// The codec is a bare byte passed on unchecked, so whether it is accepted is decided by the table.
Result<bool> TableRows::set_compression(uint8_t codec) { return handle(door_, path_, name_).set_compression(codec); }
Status TableRows::flush() { return handle(door_, path_, name_).flush(); }

}  // namespace zarn::query

#include "query/executor/dml/update_delete.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "query/executor/core/context.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/read_shapes.h"
#include "query/executor/core/table_names.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/dml/in_place_routes.h"
#include "query/executor/dml/index_upkeep.h"
#include "query/executor/dml/range_deletes.h"
#include "query/executor/dml/row_checks.h"
#include "query/executor/dml/row_deletes.h"
#include "query/executor/dml/unique_keys.h"
#include "query/executor/select/expressions.h"
#include "query/executor/set_operations/row_sets.h"
#include "storage/api/index_reads.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/row_changes.h"
#include "storage/api/row_lookup.h"
#include "storage/api/row_writes.h"

namespace zarn::query {

namespace {

using data::Value;
using Batch = std::shared_ptr<arrow::RecordBatch>;

using Target = AssignmentTarget;

constexpr size_t kIdsAskedOneByOne = 4096;

// A quantized vector column follows its source column: it takes no value of
// its own.
Status check_not_derived(const storage::TableSchema& schema, const std::string& column) {
  for (const auto& d : schema.vector_derivations)
    if (column == d.target)
      return invalid_input("quantized vector column '{}' is system-maintained and cannot be written directly", column);
  return ok_status();
}

Result<std::vector<Target>> assignment_targets(const storage::TableSchema& schema,
                                               const sql::Assignments& assignments) {
  std::vector<Target> out;
  for (const auto& [written, expr] : assignments) {
    std::string name(strip_table_qualifier(written));
    if (name == "_id") return invalid_input("UPDATE cannot assign to internal _id");
    auto at = schema.column_index(name);
    if (!at) return invalid_input("UPDATE column '{}' does not exist", name);
    ZARN_TRY(check_not_derived(schema, name));
    out.push_back(Target{name, schema.columns[*at].second, schema.column_meta[*at], &expr});
  }
  return out;
}

// What one new cell holds in memory.
uint64_t held_bytes(const Value& v) {
  uint64_t bytes = sizeof(storage::CellUpdate);
  switch (v.kind()) {
    case data::ValueKind::String: return bytes + v.as_string().capacity();
    case data::ValueKind::Binary:
    case data::ValueKind::Blob:
    case data::ValueKind::FixedList: return bytes + v.as_bytes().capacity();
    default: return bytes;
  }
}

// The new cells of the selected rows, every check made before the first is
// recorded.
Result<std::vector<storage::CellUpdate>> new_cells(storage::TableStorage& table, const storage::TableSchema& schema,
                                                   const std::vector<Target>& targets, const Batch& all,
                                                   const Batch& chosen, const std::filesystem::path& table_path) {
  auto ids_column = chosen->GetColumnByName("_id");
  if (!ids_column || ids_column->type_id() != arrow::Type::INT64) return invalid_data("_id column not found");
  const auto& ids = static_cast<const arrow::Int64Array&>(*ids_column);
  std::unordered_set<uint64_t> chosen_ids;
  for (int64_t r = 0; r < ids.length(); ++r) chosen_ids.insert(uint64_t(ids.Value(r)));

  std::vector<storage::CellUpdate> cells;
  VectorLengths vector_lengths(table, schema);
  for (const Target& t : targets) {
    ZARN_ASSIGN_OR_RETURN(auto values, evaluate_select_expr(chosen, *t.expr, table_path));
    // The column's values are kept apart only for the uniqueness check.
    const bool unique = t.meta.unique || t.meta.primary_key;
    std::vector<Value> column_values;
    for (int64_t r = 0; r < chosen->num_rows(); ++r) {
      ZARN_ASSIGN_OR_RETURN(Value v, value_for_column(cell_value(*values, r), t.code, t.column, uint64_t(r + 1)));
      ZARN_TRY(vector_lengths.check(t.column, v, uint64_t(r + 1)));
      ZARN_ASSIGN_OR_RETURN(v, vector_cell_as_stored(std::move(v), t.code));
      if (v.is_null() && t.meta.not_null)
        return invalid_input("NOT NULL constraint violated: column '{}' cannot be NULL", t.column);
      // The new cells live until the statement ends: they draw on its budget.
      ZARN_TRY(charge_statement_memory((unique ? 2 : 1) * held_bytes(v), "the updated cells",
                                       "update fewer rows at a time"));
      if (unique) column_values.push_back(v);
      cells.push_back(storage::CellUpdate{t.column, uint64_t(ids.Value(r)), std::move(v)});
    }
    if (t.meta.unique || t.meta.primary_key)
      ZARN_TRY(check_unique_values(t.meta, t.column, column_values, *all, chosen_ids));
  }
  return cells;
}

bool has_row_checks(const storage::TableSchema& schema) {
  for (const auto& meta : schema.column_meta)
    if (meta.check || meta.foreign_key) return true;
  return false;
}

// The rows of `all` whose ids are in `ids`, in batch order.
Result<Batch> rows_with_ids(const Batch& all, const std::unordered_set<uint64_t>& ids) {
  const auto& column = static_cast<const arrow::Int64Array&>(*all->GetColumnByName("_id"));
  std::vector<int64_t> rows;
  for (int64_t r = 0; r < column.length(); ++r)
    if (ids.contains(uint64_t(column.Value(r)))) rows.push_back(r);
  return take_batch_rows(all, rows);
}

// CHECK over the updated rows whole, FOREIGN KEY over the assigned cells.
Status check_updated_rows(const std::filesystem::path& table_path, const storage::TableSchema& schema,
                          const Batch& chosen, const std::vector<storage::CellUpdate>& cells) {
  bool needed = false;
  for (const auto& meta : schema.column_meta) needed = needed || meta.check || meta.foreign_key;
  if (!needed) return ok_status();
  std::vector<storage::ValueRow> whole(size_t(chosen->num_rows())), assigned(whole.size());
  std::unordered_map<uint64_t, size_t> at;
  auto ids = chosen->GetColumnByName("_id");
  for (int64_t r = 0; r < chosen->num_rows(); ++r) {
    at.emplace(uint64_t(static_cast<const arrow::Int64Array&>(*ids).Value(r)), size_t(r));
    for (int c = 0; c < chosen->num_columns(); ++c)
      whole[size_t(r)][chosen->schema()->field(c)->name()] = cell_value(*chosen->column(c), r);
  }
  for (const auto& cell : cells) {
    whole[at.at(cell.row_id)][cell.column] = cell.value;
    assigned[at.at(cell.row_id)][cell.column] = cell.value;
  }
  ZARN_TRY(check_rows(schema, whole));
  return check_foreign_keys(table_path, schema, assigned);
}

// The rows of `chosen` with every cell but "_id".
std::vector<ChosenRow> chosen_rows(const Batch& chosen) {
  std::vector<ChosenRow> out(size_t(chosen->num_rows()));
  auto ids = chosen->GetColumnByName("_id");
  for (int64_t r = 0; r < chosen->num_rows(); ++r) {
    out[size_t(r)].id = uint64_t(static_cast<const arrow::Int64Array&>(*ids).Value(r));
    for (int c = 0; c < chosen->num_columns(); ++c) {
      const std::string& name = chosen->schema()->field(c)->name();
      if (name != "_id") out[size_t(r)].old_cells.emplace_back(name, cell_value(*chosen->column(c), r));
    }
  }
  return out;
}

// The rows the WHERE selects and, when an assigned column is UNIQUE or a
// PRIMARY KEY (its new values are checked against every other row), every
// row; otherwise only the selected rows are read, through the filtered reads
// where they answer the WHERE.
Result<std::pair<Batch, Batch>> read_for_update(storage::TableStorage& table, const std::vector<Target>& targets,
                                                const std::optional<sql::SqlExpr>& where,
                                                const std::string& table_name,
                                                const std::filesystem::path& table_path) {
  bool keyed = false;
  for (const Target& t : targets) keyed = keyed || t.meta.unique || t.meta.primary_key;
  if (!keyed) {
    ZARN_ASSIGN_OR_RETURN(Batch chosen, rows_matching(table, where, table_name, table_path));
    return std::pair{chosen, chosen};
  }
  ZARN_ASSIGN_OR_RETURN(Batch all, storage::read_rows_to_arrow(table, std::nullopt, 0, std::nullopt));
  Batch chosen = all;
  if (where && all->num_rows() > 0) {
    ZARN_ASSIGN_OR_RETURN(chosen, filter_by_predicate(all, *where, table_path));
  }
  return std::pair{all, chosen};
}

// record_cell_updates with the table's indexes kept in step. Cells of
// columns no index names leave every key as it was: no upkeep then, and the cached
// index manager stays in use.
Status record_cells_keeping_indexes(const std::filesystem::path& table_path, storage::TableStorage& table,
                                    const std::vector<uint64_t>& ids, const std::vector<storage::CellUpdate>& cells) {
  if (!IndexUpkeep::changes_keys(table_path, cells)) {
    ZARN_TRY(storage::record_cell_updates(table_path, table, cells));
    storage::keep_index_manager_through_write(table_path);
    return ok_status();
  }
  ZARN_ASSIGN_OR_RETURN(storage::IndexedWrite marker, storage::IndexedWrite::begin(table_path));
  ZARN_ASSIGN_OR_RETURN(IndexUpkeep upkeep, IndexUpkeep::before(table, table_path, ids, false));
  if (Status unique = upkeep.check_unique(cells); !unique.ok()) {
    marker.abandon();
    return std::move(unique).error();
  }
  ZARN_TRY(storage::record_cell_updates(table_path, table, cells));
  (void)marker.finish(upkeep.after(table));
  return ok_status();
}

std::vector<uint64_t> ids_of(const arrow::RecordBatch& batch) {
  std::vector<uint64_t> out;
  const auto& ids = static_cast<const arrow::Int64Array&>(*batch.GetColumnByName("_id"));
  for (int64_t r = 0; r < ids.length(); ++r) out.push_back(uint64_t(ids.Value(r)));
  return out;
}

}  // namespace

Status add_derived_cells(const storage::TableSchema& schema, std::vector<storage::CellUpdate>& cells) {
  if (schema.vector_derivations.empty()) return ok_status();
  const size_t given = cells.size();
  for (size_t i = 0; i < given; ++i) {
    ZARN_TRY(check_not_derived(schema, cells[i].column));
    for (const auto& d : schema.vector_derivations) {
      if (cells[i].column != d.source) continue;
      storage::CellUpdate derived{d.target, cells[i].row_id, cells[i].value};
      cells.push_back(std::move(derived));
    }
  }
  return ok_status();
}

// The delete takes the rows' keys out of the table's indexes itself.
Result<uint64_t> delete_and_unindex(storage::TableStorage& table, const std::filesystem::path&,
                                    const std::vector<uint64_t>& ids) {
  return soft_delete_ids(table, ids);
}

namespace {

// The chosen rows with their new cells, every check of execute_update made.
Result<std::vector<ChosenRow>> updated_rows(storage::TableStorage& table, const std::filesystem::path& table_path,
                                            const storage::TableSchema& schema, const std::vector<Target>& targets,
                                            const Batch& all, const Batch& chosen) {
  std::vector<ChosenRow> out = chosen_rows(chosen);
  if (out.empty()) return out;
  ZARN_ASSIGN_OR_RETURN(auto cells, new_cells(table, schema, targets, all, chosen, table_path));
  ZARN_TRY(check_updated_rows(table_path, schema, chosen, cells));
  std::unordered_map<uint64_t, size_t> at;
  for (size_t i = 0; i < out.size(); ++i) at.emplace(out[i].id, i);
  for (auto& cell : cells) out[at.at(cell.row_id)].new_cells.emplace_back(cell.column, std::move(cell.value));
  return out;
}

Result<Batch> matching_among(const Batch& rows, const std::optional<sql::SqlExpr>& where,
                             const std::filesystem::path& table_path) {
  if (!where || rows->num_rows() == 0) return rows;
  return filter_by_predicate(rows, *where, table_path);
}

}  // namespace

Result<std::vector<ChosenRow>> choose_update_rows(const std::filesystem::path& table_path,
                                                  const std::string& table_name, const sql::Assignments& assignments,
                                                  const std::optional<sql::SqlExpr>& where) {
  ZARN_TRY(require_table(table_path, table_name));
  ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
  const storage::TableSchema schema = *table->file_object().read_schema();
  ZARN_ASSIGN_OR_RETURN(std::vector<Target> targets, assignment_targets(schema, assignments));
  ZARN_ASSIGN_OR_RETURN(auto read, read_for_update(*table, targets, where, table_name, table_path));
  return updated_rows(*table, table_path, schema, targets, read.first, read.second);
}

Result<std::vector<ChosenRow>> choose_update_rows_among(const std::filesystem::path& table_path,
                                                        const std::string& table_name,
                                                        const sql::Assignments& assignments,
                                                        const std::optional<sql::SqlExpr>& where, const Batch& rows) {
  ZARN_TRY(require_table(table_path, table_name));
  ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
  const storage::TableSchema schema = *table->file_object().read_schema();
  ZARN_ASSIGN_OR_RETURN(std::vector<Target> targets, assignment_targets(schema, assignments));
  ZARN_ASSIGN_OR_RETURN(Batch chosen, matching_among(rows, where, table_path));
  return updated_rows(*table, table_path, schema, targets, rows, chosen);
}

Result<std::vector<ChosenRow>> choose_delete_rows(const std::filesystem::path& table_path,
                                                  const std::string& table_name,
                                                  const std::optional<sql::SqlExpr>& where) {
  ZARN_TRY(require_table(table_path, table_name));
  ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
  ZARN_ASSIGN_OR_RETURN(Batch chosen, rows_matching(*table, where, table_name, table_path));
  return chosen_rows(chosen);
}

Result<std::vector<ChosenRow>> choose_delete_rows_among(const std::filesystem::path& table_path,
                                                        const std::string& table_name,
                                                        const std::optional<sql::SqlExpr>& where, const Batch& rows) {
  ZARN_TRY(require_table(table_path, table_name));
  ZARN_ASSIGN_OR_RETURN(Batch chosen, matching_among(rows, where, table_path));
  return chosen_rows(chosen);
}

Result<ExecutionResult> execute_update(const std::filesystem::path& table_path, const std::string& table_name,
                                       const sql::Assignments& assignments, const std::optional<sql::SqlExpr>& where) {
  ZARN_TRY(require_table(table_path, table_name));
  // The counter under the lock before the write, and whether the in-place
  // writer changed rows: then the kept result shapes stand past the write.
  uint64_t before = 0;
  bool numbers_in_place = false;
  auto updated = storage::change_table_keeping_owner<uint64_t>(
      table_path, statement_durability(), [&](storage::TableStorage& table, bool& keep_owner) -> Result<uint64_t> {
        before = storage::table_epoch(table_path);
        storage::TableSchema schema = *table.file_object().read_schema();
        ZARN_ASSIGN_OR_RETURN(std::vector<Target> targets, assignment_targets(schema, assignments));
        FastPath<uint64_t> in_place = update_in_place(table, table_name, targets, where);
        if (in_place.is_error()) return std::move(in_place).error();
        // The in-place writer wrote through the owner, whose header, footer
        // and caches now describe the file: the next statement keeps it.
        if (in_place.applicable()) {
          keep_owner = true;
          numbers_in_place = in_place.value() > 0;
          return in_place.value();
        }
        record_route("update_general");
        ZARN_ASSIGN_OR_RETURN(auto read, read_for_update(table, targets, where, table_name, table_path));
        auto& [all, chosen] = read;
        keep_owner = true;  // nothing changes, or only the owner's pending cells
        if (chosen->num_rows() == 0) return uint64_t(0);
        ZARN_ASSIGN_OR_RETURN(auto cells, new_cells(table, schema, targets, all, chosen, table_path));
        ZARN_TRY(add_derived_cells(schema, cells));
        ZARN_TRY(check_updated_rows(table_path, schema, chosen, cells));
        FastPath<uint64_t> written = update_rows_in_place(table, targets, *chosen, cells);
        if (written.is_error()) return std::move(written).error();
        if (written.applicable()) {  // written through the owner, as above
          numbers_in_place = written.value() > 0;
          return written.value();
        }
        ZARN_TRY(record_cells_keeping_indexes(table_path, table, ids_of(*chosen), cells));
        return uint64_t(chosen->num_rows());
      });
  if (!updated.ok()) return std::move(updated).error();
  // The write's own counter move, made under the lock at the end of the
  // statement's deferral: the counter one past `before`. A statement inside
  // an outer deferral (its move still to come) or a write of another after
  // the lock leaves the counter elsewhere, and nothing is carried.
  if (numbers_in_place && storage::table_epoch(table_path) == before + 1)
    carry_shapes_forward(table_path, before, before + 1);
  return ExecutionResult::rows_affected(int64_t(*updated));
}

Result<std::vector<storage::CellUpdate>> checked_cell_updates(storage::TableStorage& table,
                                                              std::vector<storage::CellUpdate> cells) {
  storage::TableSchema schema = *table.file_object().read_schema();
  // A row deleted since the write was buffered is left alone. A few rows are
  // asked for one by one, more by one read of every id.
  std::unordered_set<uint64_t> asked;
  for (const auto& c : cells) asked.insert(c.row_id);
  std::unordered_set<uint64_t> live;
  if (asked.size() <= kIdsAskedOneByOne) {
    for (uint64_t id : asked)
      if (storage::row_is_live(table, id)) live.insert(id);
  } else {
    ZARN_ASSIGN_OR_RETURN(Batch all, storage::read_rows_to_arrow(table, std::vector<std::string>{"_id"}, 0,
                                                                 std::nullopt));
    auto ids = all->GetColumnByName("_id");
    for (int64_t r = 0; r < all->num_rows(); ++r)
      live.insert(uint64_t(static_cast<const arrow::Int64Array&>(*ids).Value(r)));
  }
  std::erase_if(cells, [&](const storage::CellUpdate& c) { return !live.contains(c.row_id); });
  // Per column, the final value of each row: a row set twice keeps the later.
  std::map<std::string, std::map<uint64_t, Value>> by_column;
  VectorLengths vector_lengths(table, schema);
  for (auto& c : cells) {
    if (c.column == "_id") return invalid_input("UPDATE cannot assign to internal _id");
    auto at = schema.column_index(c.column);
    if (!at) return invalid_input("UPDATE column '{}' does not exist", c.column);
    ZARN_ASSIGN_OR_RETURN(c.value, value_for_column(c.value, schema.columns[*at].second, c.column, 1));
    ZARN_TRY(vector_lengths.check(c.column, c.value, 1));
    ZARN_ASSIGN_OR_RETURN(c.value, vector_cell_as_stored(std::move(c.value), schema.columns[*at].second));
    if (c.value.is_null() && schema.column_meta[*at].not_null)
      return invalid_input("NOT NULL constraint violated: column '{}' cannot be NULL", c.column);
    by_column[c.column].insert_or_assign(c.row_id, c.value);
  }
  ZARN_TRY(add_derived_cells(schema, cells));
  for (const auto& [column, rows] : by_column) {
    const auto& meta = schema.column_meta[*schema.column_index(column)];
    if (!meta.unique && !meta.primary_key) continue;
    std::vector<Value> values;
    std::unordered_set<uint64_t> replaced;
    for (const auto& [id, v] : rows) {
      values.push_back(v);
      replaced.insert(id);
    }
    ZARN_ASSIGN_OR_RETURN(Batch stored, storage::read_rows_to_arrow(table, std::vector<std::string>{"_id", column}, 0,
                                                                    std::nullopt));
    ZARN_TRY(check_unique_values(meta, column, values, *stored, replaced));
  }
  return cells;
}

Result<uint64_t> update_rows_by_id(const std::filesystem::path& table_path, const std::string& table_name,
                                   std::vector<storage::CellUpdate> cells) {
  ZARN_TRY(require_table(table_path, table_name));
  return storage::change_table_keeping_owner<uint64_t>(
      table_path, statement_durability(), [&](storage::TableStorage& table, bool& keep_owner) -> Result<uint64_t> {
        // Only the owner's pending cells change.
        keep_owner = true;
        ZARN_ASSIGN_OR_RETURN(cells, checked_cell_updates(table, std::move(cells)));
        if (cells.empty()) return uint64_t(0);
        std::unordered_set<uint64_t> touched;
        for (const auto& c : cells) touched.insert(c.row_id);
        const storage::TableSchema schema = *table.file_object().read_schema();
        if (has_row_checks(schema)) {
          ZARN_ASSIGN_OR_RETURN(Batch all, storage::read_rows_to_arrow(table, std::nullopt, 0, std::nullopt));
          ZARN_ASSIGN_OR_RETURN(Batch chosen, rows_with_ids(all, touched));
          ZARN_TRY(check_updated_rows(table_path, schema, chosen, cells));
        }
        ZARN_TRY(record_cells_keeping_indexes(table_path, table, {touched.begin(), touched.end()}, cells));
        return uint64_t(touched.size());
      });
}

Result<ExecutionResult> execute_delete(const std::filesystem::path& table_path, const std::string& table_name,
                                       const std::optional<sql::SqlExpr>& where) {
  ZARN_TRY(require_table(table_path, table_name));
  auto deleted = storage::change_table_keeping_owner<uint64_t>(
      table_path, statement_durability(), [&](storage::TableStorage& table, bool& keep_owner) -> Result<uint64_t> {
        // The patch changes the file under the owner: it is opened anew.
        FastPath<uint64_t> patched = delete_range_in_file(table, table_path, table_name, where);
        if (patched.is_error()) return std::move(patched).error();
        if (patched.applicable()) return patched.value();
        ZARN_ASSIGN_OR_RETURN(auto ids, ids_matching(table, where, table_name, table_path));
        ZARN_TRY(check_not_referenced(table, table_path, table_name, ids));
        const uint64_t live_before = table.active_row_count();
        ZARN_ASSIGN_OR_RETURN(uint64_t count, delete_and_unindex(table, table_path, ids));
        // Rows of the file's row groups are deleted in its vectors, footer and
        // header through the owner, which goes on describing the table: the
        // next statement uses it rather than opening the table again. Any
        // other delete leaves it to be opened anew.
        keep_owner = table.active_row_count() + count == live_before;
        return count;
      });
  if (!deleted.ok()) return std::move(deleted).error();
  return ExecutionResult::rows_affected(int64_t(*deleted));
}

}  // namespace zarn::query

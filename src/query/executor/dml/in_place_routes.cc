#include "query/executor/dml/in_place_routes.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <unordered_set>

#include "common/ascii.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/dml/column_values.h"
#include "query/executor/dml/row_ranges.h"
#include "query/executor/expressions/literals_case.h"
#include "storage/api/index_reads.h"
#include "storage/api/merged_reads.h"
#include "storage/api/row_changes.h"
#include "storage/api/row_writes.h"

namespace zarn::query {

namespace {

using data::Value;

// The value as the file's eight bytes for the column, after the column rule
// every road applies; none when the rule refuses it (the general road then
// reports that) or the value is NULL.
std::optional<uint64_t> stored_bits(const AssignmentTarget& t) {
  const auto literal = literal_value(*t.expr);
  if (!literal || literal->is_null() || !storage::is_eight_byte_code(t.code)) return std::nullopt;
  auto converted = value_for_column(*literal, t.code, t.column, 1);
  if (!converted.ok()) return std::nullopt;
  return storage::in_place_bits(*converted, t.code);
}

constexpr double kIdsByPlace = 4096;  // ids of one statement looked up one by one

// Whether the general road would check the updated rows: UNIQUE and
// PRIMARY KEY of an assigned column against the other rows, CHECK and
// FOREIGN KEY of any column. NOT NULL always holds here (no literal taken
// is NULL), and a DEFAULT plays no part in an UPDATE.
bool needs_row_checks(const storage::TableSchema& schema, const std::vector<AssignmentTarget>& targets) {
  for (const AssignmentTarget& t : targets)
    if (t.meta.primary_key || t.meta.unique || t.meta.autoincrement) return true;
  for (const storage::ColumnMeta& m : schema.column_meta)
    if (m.check || m.foreign_key) return true;
  return false;
}

}  // namespace

FastPath<uint64_t> update_in_place(storage::TableStorage& table, const std::string& table_name,
                                   const std::vector<AssignmentTarget>& targets,
                                   const std::optional<sql::SqlExpr>& where) {
  if (!where || targets.empty() || !route_family_enabled("inplace")) return not_applicable;
  std::vector<storage::InPlaceColumn> columns;
  std::unordered_set<std::string> seen;
  for (const AssignmentTarget& t : targets) {
    const auto bits = stored_bits(t);
    if (!bits || !seen.insert(t.column).second) return not_applicable;
    columns.push_back(storage::InPlaceColumn{t.column, {*bits}});
  }
  if (storage::table_has_indexes(table.file_object().path())) return not_applicable;
  {
    // Held only while the statement is read: the write takes locks of its own.
    const auto schema = table.file_object().read_schema();
    if (needs_row_checks(*schema, targets)) return not_applicable;
  }
  const std::optional<RowRange> chosen = where_range(table, table_name, *where);
  if (!chosen) return not_applicable;
  const RowRange& range = *chosen;
  if (range.lo > range.hi) return not_applicable;  // the general road answers 0 cheaply enough
  if (range.column == "_id") {
    // Ids are the rows' places in their groups: a short run of them is
    // found without reading any column.
    const double first = std::max(range.lo, 0.0);
    if (range.hi < first) return not_applicable;
    if (range.hi - first >= kIdsByPlace) return not_applicable;
    std::vector<uint64_t> ids;
    for (double id = first; id <= range.hi; ++id) ids.push_back(uint64_t(id));
    for (auto& c : columns) c.bits.assign(ids.size(), c.bits[0]);
    FastPath<std::vector<uint64_t>> done = storage::write_cells_in_place(table, ids, columns);
    if (!done.ok()) return std::move(done).without_value<uint64_t>();
    record_route("update_point_in_place");
    uint64_t rows = 0;
    for (uint64_t found : done.value()) rows += found;
    return rows;
  }
  FastPath<uint64_t> done = storage::write_range_in_place(table, range.column, range.lo, range.hi, columns);
  if (done.ok()) record_route("update_range_in_place");
  return done;
}

FastPath<uint64_t> update_rows_in_place(storage::TableStorage& table, const std::vector<AssignmentTarget>& targets,
                                        const arrow::RecordBatch& chosen,
                                        const std::vector<storage::CellUpdate>& cells) {
  const int64_t n = chosen.num_rows();
  if (n == 0 || targets.empty() || !route_family_enabled("inplace")) return not_applicable;
  // Derived cells (a vector column's quantized copy) are no numbers.
  if (cells.size() != targets.size() * size_t(n)) return not_applicable;
  const auto ids_column = chosen.GetColumnByName("_id");
  if (!ids_column || ids_column->type_id() != arrow::Type::INT64) return not_applicable;
  const auto& ids = static_cast<const arrow::Int64Array&>(*ids_column);
  const std::filesystem::path path(table.file_object().path());
  const bool indexed = storage::table_has_indexes(path);
  const std::vector<std::string> index_columns = indexed ? storage::indexed_columns(path) : std::vector<std::string>{};
  std::unordered_set<std::string> seen;
  std::vector<std::shared_ptr<arrow::Array>> old_cells;
  for (const AssignmentTarget& t : targets) {
    if (!storage::is_eight_byte_code(t.code) || !seen.insert(t.column).second) return not_applicable;
    // Compared as a column lookup compares names: no spelling of an indexed
    // column passes as unindexed.
    for (const std::string& c : index_columns)
      if (iequals_ascii(c, t.column)) return not_applicable;
    old_cells.push_back(chosen.GetColumnByName(t.column));
    if (!old_cells.back()) return not_applicable;
  }

  // A NULL that stays NULL changes nothing: a row all of whose new cells are
  // such is left out of the write (still counted). The file cannot take a
  // NULL in place of a number.
  std::vector<storage::InPlaceColumn> columns;
  for (const AssignmentTarget& t : targets) columns.push_back(storage::InPlaceColumn{t.column, {}});
  std::vector<uint64_t> written_ids;
  for (int64_t r = 0; r < n; ++r) {
    size_t unchanged_nulls = 0;
    for (size_t j = 0; j < targets.size(); ++j) {
      const storage::CellUpdate& cell = cells[j * size_t(n) + size_t(r)];
      if (cell.column != targets[j].column || cell.row_id != uint64_t(ids.Value(r))) return not_applicable;
      if (cell.value.is_null()) {
        if (!old_cells[j]->IsNull(r)) return not_applicable;
        ++unchanged_nulls;
      }
    }
    if (unchanged_nulls == targets.size()) continue;
    if (unchanged_nulls != 0) return not_applicable;
    for (size_t j = 0; j < targets.size(); ++j) {
      const auto bits = storage::in_place_bits(cells[j * size_t(n) + size_t(r)].value, targets[j].code);
      if (!bits) return not_applicable;
      columns[j].bits.push_back(*bits);
    }
    written_ids.push_back(uint64_t(ids.Value(r)));
  }
  if (!written_ids.empty()) {
    // Told first whether the file takes the cells: the listeners of row
    // changes hear of a change only when one follows.
    std::vector<std::string> names;
    for (const AssignmentTarget& t : targets) names.push_back(t.column);
    if (!storage::file_holds_columns(table, names)) return not_applicable;
    FastPath<std::vector<uint64_t>> done = storage::write_cells_announced(path, table, written_ids, columns);
    if (!done.ok()) return std::move(done).without_value<uint64_t>();
    // No key changed: the cached indexes go on describing the table.
    if (indexed) storage::keep_index_manager_through_write(path);
  }
  return uint64_t(n);
}

}  // namespace zarn::query

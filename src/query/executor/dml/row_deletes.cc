#include "query/executor/dml/row_deletes.h"

#include "storage/api/row_changes.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/core/read_shapes.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/routes/index_read.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/change_marks.h"
#include "storage/api/merged_reads.h"
#include "storage/api/owners.h"
#include "storage/api/row_writes.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

using Batch = std::shared_ptr<arrow::RecordBatch>;

namespace {

// The ids a WHERE pins to few rows: its `_id = n` conjunct (family "point"),
// else the rows the table's indexes find for it (family "index"). Not
// applicable otherwise, or when a row read by id would come out otherwise
// than the whole read gives it. `exact` tells whether the ids are exactly
// the rows WHERE keeps, as the index read's own answer tells it.
FastPath<std::vector<uint64_t>> keyed_candidates(storage::TableStorage& table, const sql::SqlExpr& where,
                                                 const std::filesystem::path& table_path, bool& exact) {
  exact = false;
  for (const auto& [name, type] : table.column_schema())
    if (!reads_as_plain_value(table, name)) return not_applicable;
  if (route_family_enabled("point"))
    if (std::optional<uint64_t> id = id_point_of(where)) return std::vector<uint64_t>{*id};
  if (!route_family_enabled("index")) return not_applicable;
  return routes::index_candidate_ids(table, where, table_path, &exact);
}

// take_rows_by_ids_as_read, the whole read's fields taken from the kept
// shapes when the object is the table's owner (a keyed UPDATE's rows after
// the last one's write need no read of them again).
FastPath<Batch> taken_as_read(storage::TableStorage& table, const std::filesystem::path& table_path,
                              std::span<const uint64_t> ids) {
  std::shared_ptr<storage::TableStorage> owner = storage::entered_owner(table_path);
  if (owner.get() == &table) {
    Result<Batch> general = empty_read_of(owner, table_path, std::nullopt);
    if (general.ok()) return storage::take_rows_by_ids_as_read(table, ids, *general);
  }
  return storage::take_rows_by_ids_as_read(table, ids);
}

// The rows of the candidates that WHERE keeps, as the whole read and the
// evaluator give them: only those rows are read, pending cells shown.
FastPath<Batch> keyed_rows_matching(storage::TableStorage& table, const sql::SqlExpr& where,
                                    const std::filesystem::path& table_path) {
  bool exact = false;
  FastPath<std::vector<uint64_t>> ids = keyed_candidates(table, where, table_path, exact);
  if (!ids.ok()) return std::move(ids).without_value<Batch>();
  Batch rows;
  if (ids.value().empty()) {
    ZARN_ASSIGN_OR_RETURN(rows, storage::read_rows_to_arrow(table, std::nullopt, 0, uint64_t{0}));
  } else {
    FastPath<Batch> taken = taken_as_read(table, table_path, ids.value());
    if (!taken.ok()) {
      // An id without a live row: the lookup and the rows disagree, or the
      // `_id` names no row. Asked again without the rows gone.
      if (taken.is_error()) return std::move(taken).error();
      std::vector<uint64_t> live;
      for (uint64_t id : ids.value()) {
        ZARN_ASSIGN_OR_RETURN(storage::OneRowBatch row, storage::read_row_projected_by_id(table, id, {"_id"}));
        if (row) live.push_back(id);
      }
      if (live.size() == ids.value().size()) return not_applicable;
      if (live.empty()) {
        ZARN_ASSIGN_OR_RETURN(rows, storage::read_rows_to_arrow(table, std::nullopt, 0, uint64_t{0}));
      } else {
        taken = storage::take_rows_by_ids_as_read(table, live);
        if (!taken.ok()) return taken;
        rows = std::move(taken).value();
      }
    } else {
      rows = std::move(taken).value();
    }
  }
  ZARN_ASSIGN_OR_RETURN(rows, storage::in_row_id_order(rows));
  // Every condition answered exactly by an index: each live row read is kept.
  if (rows->num_rows() == 0 || exact) return rows;
  ZARN_ASSIGN_OR_RETURN(rows, filter_by_predicate(rows, where, table_path));
  return rows;
}

}  // namespace

Result<Batch> rows_matching(storage::TableStorage& table, const std::optional<sql::SqlExpr>& where,
                            const std::string& table_name, const std::filesystem::path& table_path) {
  if (!where) return storage::read_rows_to_arrow(table, std::nullopt, 0, std::nullopt);
  FastPath<Batch> keyed = keyed_rows_matching(table, *where, table_path);
  if (keyed.is_error()) return std::move(keyed).error();
  if (keyed.applicable()) return std::move(keyed).value();
  FastPath<Batch> pushed = read_pushed_where(table, *where, {table_name});
  if (pushed.is_error()) return std::move(pushed).error();
  if (pushed.applicable()) return std::move(pushed).value();
  ZARN_ASSIGN_OR_RETURN(Batch rows, storage::read_rows_to_arrow(table, std::nullopt, 0, std::nullopt));
  if (rows->num_rows() == 0) return rows;
  return filter_by_predicate(rows, *where, table_path);
}

Result<std::vector<uint64_t>> ids_matching(storage::TableStorage& table, const std::optional<sql::SqlExpr>& where,
                                           const std::string& table_name, const std::filesystem::path& table_path) {
  ZARN_ASSIGN_OR_RETURN(Batch rows, where ? rows_matching(table, where, table_name, table_path)
                                          : storage::read_rows_to_arrow(table, std::vector<std::string>{"_id"}, 0,
                                                                        std::nullopt));
  std::vector<uint64_t> ids;
  auto column = rows->GetColumnByName("_id");
  if (!column || rows->num_rows() == 0) return ids;
  if (column->type_id() != arrow::Type::INT64) return invalid_data("Row ids are not 64-bit integers");
  const auto& values = static_cast<const arrow::Int64Array&>(*column);
  ids.reserve(size_t(values.length()));
  for (int64_t k = 0; k < values.length(); ++k)
    if (values.IsValid(k) && values.Value(k) >= 0) ids.push_back(uint64_t(values.Value(k)));
  return ids;
}

Result<uint64_t> soft_delete_ids(storage::TableStorage& table, const std::vector<uint64_t>& ids) {
  // Row ids come from the table itself, so each fits a signed 64-bit id.
  std::vector<int64_t> signed_ids(ids.begin(), ids.end());
  return storage::delete_table_rows(table, signed_ids);
}

}  // namespace zarn::query

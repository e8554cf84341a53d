#include "query/executor/routes/group/distinct_on_rows.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/aggregation/driver.h"
#include "query/executor/routes/group/coded_key_groups.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/ordering.h"
#include "query/executor/window/window_functions.h"
#include "kernels/group_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::routes {

namespace {

// An ORDER BY item that names a column of the table exactly (the sort and
// DISTINCT ON find batch columns by their exact names).
std::optional<std::string> ordered_column(const sql::OrderByClause& o) {
  if (o.expr) {
    auto* c = o.expr->as<sql::SqlExpr::Column>();
    if (!c || c->name != o.column) return std::nullopt;
  }
  if (order_position(o)) return std::nullopt;
  return o.column;
}

// The columns of `batch` named by `names`, in that order; none when one is missing.
std::shared_ptr<arrow::RecordBatch> picked_columns(const arrow::RecordBatch& batch,
                                                   const std::vector<std::string>& names) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const std::string& name : names) {
    const int i = batch.schema()->GetFieldIndex(name);
    if (i < 0) return nullptr;
    fields.push_back(batch.schema()->field(i));
    arrays.push_back(batch.column(i));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), batch.num_rows(), std::move(arrays));
}

}  // namespace

bool distinct_on_shape(const RouteInput& in) {
  const BoundSelect& b = in.bound;
  // Aggregates beside DISTINCT ON are the general road's to refuse.
  return b.distinct_on_keys == 1u && !b.filtered && b.group_keys == 0 && !b.having && !b.joined &&
         b.order_keys >= 1 && b.order_keys <= 2 && !b.numbered_rows && !b.windowed && !b.distinct_on_aggregates;
}

FastPath<RouteAnswer> distinct_on_rows(RouteInput& in) {
  const sql::SelectStatement& stmt = in.stmt;
  storage::TableStorage& table = in.table;
  const std::string& key = stmt.distinct_on->front();
  std::optional<std::string> first = ordered_column(stmt.order_by[0]);
  if (!first || *first != key) return not_applicable;
  const auto key_type = in.bound.column(key).type;
  if (key_type != storage::DataType::String && key_type != storage::DataType::Int64) return not_applicable;
  std::optional<std::string> value;
  if (stmt.order_by.size() == 2) {
    value = ordered_column(stmt.order_by[1]);
    if (!value || in.bound.column(*value).type != storage::DataType::Int64) return not_applicable;
  }
  const auto kind = key_type == storage::DataType::String ? storage::GroupKeyKind::Text
                                                          : storage::GroupKeyKind::Integer;
  auto codes = file_codes(table, key, kind);
  if (!codes.ok()) return std::move(codes).without_value<RouteAnswer>();
  const storage::GroupCodes& record = *codes.value();
  const auto count = static_cast<uint32_t>(std::max(record.values.size(), record.numbers.size()));

  // The candidates: per code the row the sort puts first, and under a
  // second key also its first NULL row, which the sort places before or
  // after as the clause says.
  std::vector<uint64_t> positions;
  if (value) {
    auto best = storage::best_rows_per_code(table.file_object(), record, count, *value, stmt.order_by[1].descending);
    if (!best.ok()) return std::move(best).without_value<RouteAnswer>();
    for (uint32_t c = 0; c < count; ++c) {
      if (best.value().best[c] != UINT64_MAX) positions.push_back(best.value().best[c]);
      if (best.value().first_null[c] != UINT64_MAX) positions.push_back(best.value().first_null[c]);
    }
  } else {
    auto counted = storage::count_group_codes(table.file_object(), record, count);
    if (!counted.ok()) return std::move(counted).without_value<RouteAnswer>();
    for (uint32_t c = 0; c < count; ++c)
      if (counted.value().rows[c] != 0) positions.push_back(counted.value().first_position[c]);
  }
  // In row order, as the general road reads them: its stable sort then
  // breaks ties as over the whole table.
  std::sort(positions.begin(), positions.end());

  std::optional<std::vector<std::string>> columns = general_read_columns(stmt);
  if (!columns) columns = in.bound.column_names_with_id();
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> rows,
                        storage::read_projected_to_arrow(table, positions, storage::ColumnNames(*columns)));
  if (rows->num_rows() != static_cast<int64_t>(positions.size())) return not_applicable;
  std::shared_ptr<arrow::RecordBatch> source = picked_columns(*rows, *columns);
  if (!source) return not_applicable;
  return RouteAnswer::source_batch(std::move(source));
}

}  // namespace zarn::query::routes

#include "query/executor/routes/direct_columns.h"

#include "query/executor/aggregation/driver.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

bool reads_whole_columns(const RouteInput& in) {
  const sql::SelectStatement& s = in.stmt;
  if (s.where_clause || !s.joins.empty()) return false;
  return !s.order_by.empty() || statement_aggregates(s) || has_window_items(s) || s.distinct_on;
}

FastPath<RouteAnswer> direct_column_read(RouteInput& in) {
  // Without a list the general road reads every column and "_id".
  std::optional<std::vector<std::string>> columns = general_read_columns(in.stmt);
  if (!columns) columns = in.table.column_names_with_id();
  FastPath<std::shared_ptr<arrow::RecordBatch>> batch = storage::read_columns_direct(in.table, columns);
  if (!batch.ok()) return std::move(batch).without_value<RouteAnswer>();
  return RouteAnswer::source_batch(std::move(batch).value());
}

}  // namespace zarn::query

/*
 * Reads one table's columns into a source batch and leaves the statement unchanged; the read does
 * not test the statement's shape itself, so the gate has to pass first.
 */
#include "query/executor/routes/direct_columns.h"

#include "storage/api/scan_kernels.h"

namespace zarn::query {

// A plain SELECT with just a LIMIT gets false, since it needs no pass over every row.
bool reads_whole_columns(const RouteInput& in) {
  const BoundSelect& b = in.bound;
  if (b.filtered || b.joined) return false;
  return b.order_keys > 0 || b.aggregates || b.windowed || b.distinct_on_keys;
}

FastPath<RouteAnswer> direct_column_read(RouteInput& in) {
  // Without a list the general road reads every column and "_id".
  std::optional<std::vector<std::string>> columns = in.bound.read_columns;
  if (!columns) columns = in.bound.column_names_with_id();
  FastPath<std::shared_ptr<arrow::RecordBatch>> batch = storage::read_columns_direct(in.table, columns);
  if (!batch.ok()) return std::move(batch).without_value<RouteAnswer>();
  return RouteAnswer::source_batch(std::move(batch).value());
}

}  // namespace zarn::query

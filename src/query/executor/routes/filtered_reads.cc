#include "query/executor/routes/filtered_reads.h"

#include <arrow/record_batch.h>

#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"

namespace zarn::query {

FastPath<RouteAnswer> scan_filter_read(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  FastPath<std::shared_ptr<arrow::RecordBatch>> pushed =
      read_pushed_where(in.table, *in.stmt.where_clause, in.names, scan_row_budget(in.stmt));
  if (!pushed.ok()) return std::move(pushed).without_value<RouteAnswer>();
  in.stmt.where_clause.reset();
  return RouteAnswer::source_batch(std::move(pushed).value());
}

}  // namespace zarn::query

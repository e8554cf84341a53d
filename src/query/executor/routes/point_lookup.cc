/*
 * Answers a WHERE that pins one row id by reading that row alone, shaping it and handing it on as
 * a source batch. The statement is left unchanged, so the general road still tests the row against
 * the whole WHERE.
 */
#include "query/executor/routes/point_lookup.h"

#include <arrow/record_batch.h>

#include "query/executor/routes/route_support.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

FastPath<RouteAnswer> id_point_lookup(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  const std::optional<uint64_t> id = id_point_of(*in.stmt.where_clause);
  if (!id) return not_applicable;
  if (!in.bound.reads_plain_values()) return not_applicable;
  const std::vector<uint64_t> ids{*id};
  ZARN_ASSIGN_OR_RETURN(auto rows, storage::take_rows_by_ids(in.table, ids));
  if (rows->num_columns() == 0) {
    // No such row: the empty read of the table, shaped as the filtered reads shape it.
    ZARN_ASSIGN_OR_RETURN(rows, storage::read_rows_to_arrow(in.table, std::nullopt, 0, uint64_t{0}));
  } else if (rows->num_rows() > 1 || storage::batch_row_ids(*rows) != ids) {
    // Anything but exactly the one requested row is left to the general road.
    return not_applicable;
  }
  // The cast to a signed integer loses nothing, since id_point_of yields only ids taken from
  // non-negative signed 64-bit literals.
  const storage::ScanFilter filter(storage::ScanFilter::Compare{"_id", storage::ScanOperator::Eq,
                                                                storage::ScanValue::from_int(int64_t(*id))});
  FastPath<std::shared_ptr<arrow::RecordBatch>> shaped =
      storage::filter_and_project(std::move(rows), filter, storage::filter_output(in.table, std::nullopt));
  if (!shaped.ok()) return std::move(shaped).without_value<RouteAnswer>();
  return RouteAnswer::source_batch(std::move(shaped).value());
}

}  // namespace zarn::query

#include "query/executor/routes/id_range.h"

#include <arrow/record_batch.h>

#include "query/executor/routes/route_support.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

FastPath<RouteAnswer> id_range_read(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  const std::optional<IdInterval> ids = id_interval_of(*in.stmt.where_clause);
  if (!ids) return not_applicable;
  if (!in.bound.reads_plain_values()) return not_applicable;
  // The groups' rows are read by position, rows deleted in the file and
  // pending deletes left out and pending cell updates laid over by the read:
  // no row may lie outside the file.
  if (!storage::table_rows_only_in_file(in.table)) return not_applicable;
  FastPath<std::vector<uint64_t>> found = storage::stored_positions_in_id_range(in.table.file_object(), ids->lo, ids->hi);
  if (!found.ok()) return std::move(found).without_value<RouteAnswer>();
  const std::vector<uint64_t>& positions = found.value();
  // Every stored row in range: the general road's read is no longer.
  auto footer = storage::load_footer_cached(in.table.file_object());
  if (!footer.ok() || !*footer || positions.size() == storage::stored_row_count(**footer)) return not_applicable;
  FastPath<std::shared_ptr<arrow::RecordBatch>> rows =
      storage::read_stored_positions(in.table, positions, storage::filter_output(in.table, std::nullopt));
  if (!rows.ok()) return std::move(rows).without_value<RouteAnswer>();
  return RouteAnswer::source_batch(std::move(rows).value());
}

}  // namespace zarn::query

#include "query/executor/routes/id_range.h"

#include <arrow/record_batch.h>

#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/reads/filtered/candidate_reads.h"
#include "storage/reads/projected_reads.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

FastPath<RouteAnswer> id_range_read(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  const std::optional<IdInterval> ids = id_interval_of(*in.stmt.where_clause);
  if (!ids) return not_applicable;
  for (const auto& [name, type] : in.table.column_schema())
    if (!reads_as_plain_value(in.table, name)) return not_applicable;
  // The groups' rows are read by position, deleted ones left out by the
  // read: nothing else may be pending.
  if (!storage::table_rows_in_file(in.table)) return not_applicable;
  auto footer = storage::load_footer_cached(in.table.file_object());
  if (!footer.ok() || !*footer) return not_applicable;

  std::vector<uint64_t> positions;
  size_t groups = 0, kept = 0;
  uint64_t start = 0;
  for (const storage::RowGroupMeta& g : (*footer)->row_groups) {
    if (g.row_count != 0) {
      ++groups;
      if (!ids->empty() && g.first_id <= ids->hi && ids->lo <= g.last_id) {
        ++kept;
        for (uint64_t p = start; p < start + g.row_count; ++p) positions.push_back(p);
      }
    }
    start += g.row_count;
  }
  if (kept == groups && groups != 0) return not_applicable;
  FastPath<std::shared_ptr<arrow::RecordBatch>> rows =
      storage::read_stored_positions(in.table, positions, storage::filter_output(in.table, std::nullopt));
  if (!rows.ok()) return std::move(rows).without_value<RouteAnswer>();
  return RouteAnswer::source_batch(std::move(rows).value());
}

}  // namespace zarn::query

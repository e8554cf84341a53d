#include "query/executor/routes/scan/whole_table_read.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/tasks/parallel.h"
#include "query/executor/core/read_shapes.h"
#include "query/executor/joins/join_output.h"
#include "query/executor/routes/route_support.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using Names = std::optional<std::vector<std::string>>;

// What the scan is asked for: the general read's list less the names the
// table lacks (which that read leaves out), each once; empty for every
// column with "_id". None when the list names no column of the table.
std::optional<std::vector<std::string>> scan_names(const BoundSelect& bound) {
  const Names& columns = bound.read_columns;
  std::vector<std::string> out;
  if (!columns) return out;
  for (const std::string& c : *columns)
    if (bound.column(c).kind != BoundColumn::Kind::unknown && std::find(out.begin(), out.end(), c) == out.end())
      out.push_back(c);
  if (out.empty()) return std::nullopt;
  return out;
}

// The batch's columns in the order and under the fields of the general
// read's `shape`; none when a column is missing, extra or of another type.
std::optional<Batch> as_general_read(const Batch& batch, const std::shared_ptr<arrow::Schema>& shape) {
  if (batch->num_columns() != shape->num_fields()) return std::nullopt;
  arrow::ArrayVector columns;
  for (const auto& field : shape->fields()) {
    const int i = batch->schema()->GetFieldIndex(field->name());
    if (i < 0 || !batch->column(i)->type()->Equals(*field->type())) return std::nullopt;
    columns.push_back(batch->column(i));
  }
  return arrow::RecordBatch::Make(shape, batch->num_rows(), std::move(columns));
}

}  // namespace

bool reads_every_row(const RouteInput& in) {
  const BoundSelect& b = in.bound;
  return !b.joined && b.limit != 0u && (b.filtered || !scan_row_budget(in.stmt));
}

FastPath<RouteAnswer> parallel_table_read(RouteInput& in) {
  const Names& columns = in.bound.read_columns;
  const std::optional<std::vector<std::string>> names = scan_names(in.bound);
  if (!names) return not_applicable;
  // The groups and the log read as one state of the rows: a save that moves
  // rows meanwhile leaves the read to the general road, which reads again.
  storage::OnDemandStorage& file = in.table.file_object();
  const uint64_t token = file.row_moves.begin_read();
  const storage::BatchScanRequest request{*names, nullptr, /*dictionary_text=*/false};
  FastPath<std::vector<storage::BatchSource>> opened =
      storage::scan_batches(in.table, request, std::numeric_limits<uint64_t>::max());
  // Its failures are declines: the general road reads and reports them.
  if (!opened.ok() || opened.value().size() < 2) return not_applicable;
  std::vector<storage::BatchSource>& sources = opened.value();
  Result<Batch> shape = empty_read_of(in.bound.table.storage, in.table_path, columns);
  if (!shape.ok()) return not_applicable;
  const std::shared_ptr<arrow::Schema> schema = (*shape)->schema();

  // One source per row group, each read whole by one task; the last reads
  // the log's rows after its group.
  std::vector<std::vector<Batch>> parts(sources.size());
  std::vector<FastPath<bool>> outcome(sources.size(), true);
  parallel::for_each(sources.size(), [&](size_t p) {
    for (;;) {
      auto next = sources[p].next();
      if (!next.ok()) {
        outcome[p] = std::move(next).error();
        return;
      }
      if (!*next) return;
      std::optional<Batch> rows = as_general_read(**next, schema);
      if (!rows) {
        outcome[p] = not_applicable;
        return;
      }
      if ((*rows)->num_rows() > 0) parts[p].push_back(std::move(*rows));
    }
  });
  // A cancelled statement ends here; the general road reads again after any
  // other failure and reports its own.
  for (auto& o : outcome)
    if (o.is_error() && o.error().kind == ErrorKind::Interrupted) return std::move(o).error();
  for (const auto& o : outcome)
    if (!o.ok()) return not_applicable;
  if (!file.row_moves.unchanged_since(token)) return not_applicable;
  std::vector<Batch> pieces;
  for (auto& part : parts)
    for (auto& b : part) pieces.push_back(std::move(b));
  if (pieces.empty()) return RouteAnswer::source_batch(*shape);
  Result<Batch> whole = joins::concat_batches(schema, pieces);
  if (!whole.ok()) return not_applicable;
  return RouteAnswer::source_batch(std::move(whole).value());
}

}  // namespace zarn::query

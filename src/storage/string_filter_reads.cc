/*
 * Both entry points end in window_of, which reads rows through a callback, filters them, cuts the
 * window and shapes the output columns, so the two ways of fetching rows give the same shape.
 * read_string_filter checks the column, then supplies either the rows at positions found by the
 * mapped scan or, through read_filtered_window, the whole merged read. The window is cut only
 * after filtering, so offset and limit count matches and not rows read.
 */
#include "storage/string_filter_reads.h"

#include <algorithm>
#include <functional>

#include <arrow/api.h>

#include "storage/batched_scan.h"
#include "storage/merging_reader.h"
#include "storage/on_demand/mmap_scan/string_scans.h"
#include "storage/projected_reads.h"
#include "storage/scan.h"

namespace zarn::storage {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
// Reads the rows to filter, with the named columns ("_id" first).
using RowSource = std::function<Result<BatchPtr>(const std::vector<std::string>& names)>;

// The source must give rows in table order and hold at least the first offset + limit matches,
// since the offset is applied here.
Result<BatchPtr> window_of(TableStorage& storage, const std::optional<std::vector<std::string>>& projection,
                           const ScanFilter& filter, const std::vector<std::string>& filter_columns, uint64_t limit,
                           uint64_t offset, const RowSource& source) {
  // Output columns: "_id" when wanted, then the projection without "_id".
  bool want_id = !projection;
  // Kept without "_id" until the end. A projection of b, "_id", b and an unknown name leaves just
  // b here and sets want_id, so the result is "_id", b.
  std::vector<std::string> out;
  if (projection) {
    for (const std::string& name : *projection) {
      if (name == "_id") {
        want_id = true;
      } else if (storage.has_column(name) && std::find(out.begin(), out.end(), name) == out.end()) {
        out.push_back(name);
      }
    }
  } else {
    for (const auto& [name, type] : storage.column_schema()) out.push_back(name);
  }
  // Filter columns are read even when not projected, as the filter needs them; the output loop
  // below drops them again.
  std::vector<std::string> read_names{"_id"};
  read_names.insert(read_names.end(), out.begin(), out.end());
  read_names.insert(read_names.end(), filter_columns.begin(), filter_columns.end());
  ZARN_ASSIGN_OR_RETURN(auto all, source(read_names));
  auto selected = filter_scan_batch(project_scan_batch(all, 0), &filter);
  if (selected.is_error()) return std::move(selected).error();
  // A filter that declines is reported as an error, because returning the rows unfiltered would be
  // a wrong answer.
  if (!selected.applicable()) return invalid_input("the filter cannot be evaluated over these columns");
  ZARN_ASSIGN_OR_RETURN(auto rows, scan_output_schema(std::move(selected).value()));

  const auto n = static_cast<uint64_t>(rows->num_rows());
  // Clamping start to n keeps n - start from wrapping. With 10 matches, offset 8 and limit 5 give
  // 2 rows; offset 12 gives start 10 and no rows.
  const uint64_t start = std::min(offset, n);
  const uint64_t length = std::min(limit, n - start);
  rows = rows->Slice(static_cast<int64_t>(start), static_cast<int64_t>(length));
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  // Added only now, since read_names already starts with "_id" and would otherwise name it twice.
  if (want_id) out.insert(out.begin(), "_id");
  for (const std::string& name : out) {
    const int index = rows->schema()->GetFieldIndex(name);
    if (index < 0) continue;
    fields.push_back(rows->schema()->field(index));
    arrays.push_back(rows->column(index));
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), rows->num_rows(), std::move(arrays));
}

// True only when the file alone answers a read; a single pending source of any kind sends the
// caller to the merged read.
bool nothing_pending(TableStorage& storage) {
  const PendingStateSummary p = pending_state_summary(storage);
  return !storage.file_object().is_memory && !p.delta_file && !p.pending_overlays && !p.pending_rows &&
         !p.buffered_rows;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> read_filtered_window(
    TableStorage& storage, const std::optional<std::vector<std::string>>& projection, const ScanFilter& filter,
    const std::vector<std::string>& filter_columns, uint64_t limit, uint64_t offset) {
  // Read from row 0 without a limit, because how many rows must be passed to reach the window is
  // unknown until the filter has run.
  return window_of(storage, projection, filter, filter_columns, limit, offset,
                   [&](const std::vector<std::string>& names) { return read_rows_to_arrow(storage, names, 0, std::nullopt); });
}

Result<std::shared_ptr<arrow::RecordBatch>> read_string_filter(TableStorage& storage,
                                                               const std::optional<std::vector<std::string>>& projection,
                                                               std::string_view column, std::string_view value,
                                                               uint64_t limit, uint64_t offset) {
  const auto type = storage.has_column(column);
  if (!type) return not_found("Filter column: {}", column);
  if (*type != DataType::String) return invalid_input("String filter requires string column");
  const ScanFilter filter =
      ScanFilter::Compare{std::string(column), ScanOperator::Eq, ScanLiteral::from_string(std::string(value))};
  const std::vector<std::string> filter_columns{std::string(column)};
  // A limit of 0 takes the general read, whose empty slice still carries the columns.
  if (limit > 0 && nothing_pending(storage)) {
    // The file holds every row: the mapped scan finds the first matches,
    // which are read by position and checked again.
    const uint64_t end = offset > UINT64_MAX - limit ? UINT64_MAX : offset + limit;
    // The scan is asked for matches up to the window's end, not just its length: offset 20 and
    // limit 10 ask for 30, of which window_of skips 20. The sum saturates, so a huge limit cannot
    // wrap to a small one. A scan that declines falls through to the general read.
    auto positions = mmap_string_eq_scan(storage.file_object(), column, value, end);
    if (positions.is_error()) return std::move(positions).error();
    if (positions.ok()) {
      return window_of(storage, projection, filter, filter_columns, limit, offset,
                       [&](const std::vector<std::string>& names) {
                         return read_projected_to_arrow(storage, positions.value(), names);
                       });
    }
  }
  return read_filtered_window(storage, projection, filter, filter_columns, limit, offset);
}

}  // namespace zarn::storage

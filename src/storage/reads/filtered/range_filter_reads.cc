#include "storage/reads/filtered/range_filter_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>

#include "storage/file/mmap_scan/numeric_scans.h"
#include "storage/reads/filtered/predicate_reads.h"
#include "storage/reads/projected_reads.h"

namespace zarn::storage {

namespace {

Result<BatchPtr> window(const BatchPtr& batch, uint64_t offset, uint64_t limit) {
  const auto rows = static_cast<uint64_t>(batch->num_rows());
  const uint64_t start = std::min(offset, rows);
  return batch->Slice(static_cast<int64_t>(start), static_cast<int64_t>(std::min(limit, rows - start)));
}

}  // namespace

FastPath<BatchPtr> read_range_filter(TableStorage& storage, const ColumnNames& projection, std::string_view column_text,
                                     uint64_t limit, uint64_t offset, double lo, double hi) {
  std::vector<std::string> found = resolve_columns(storage, std::vector<std::string>{std::string(column_text)});
  if (found.empty()) return not_found("Column: {}", column_text);
  const std::string column = found.front();
  if (!is_numeric_column(storage, column)) return not_applicable;
  const ScanFilter filter(ScanFilter::Range{column, ScanBound{ScanValue::from_float(lo), true},
                                            ScanBound{ScanValue::from_float(hi), true}});
  const FilterOutput output = filter_output(storage, projection);
  const uint64_t wanted = offset > std::numeric_limits<uint64_t>::max() - limit ? std::numeric_limits<uint64_t>::max()
                                                                                : offset + limit;

  // The mapped range scan gives the first stored rows in range, enough of
  // them to fill the window even when every pending delete and update drops
  // one; else the file's filter gives the stored rows at or above the lower
  // bound, the upper bound being checked as they are read.
  auto scan_stored = [&]() -> FastPath<std::vector<uint64_t>> {
    uint64_t slack = 0;
    {
      auto store = storage.file_object().read_delta_store();
      slack = store->deleted().size() + store->updates().size();
    }
    const std::optional<uint64_t> first =
        wanted > std::numeric_limits<uint64_t>::max() - slack ? std::nullopt : std::optional<uint64_t>(wanted + slack);
    FastPath<std::vector<uint64_t>> mapped = mmap_range_scan(storage.file_object(), column, first, lo, hi);
    if (mapped.applicable()) return mapped;
    return stored_candidates(storage, column, ScanOperator::Ge, lo);
  };
  FastPath<BatchPtr> rows = read_filter_candidates(storage, filter, scan_stored, output, wanted);
  if (!rows.applicable()) rows = merged_filtered_read(storage, filter, output, column);
  if (!rows.ok()) return rows;
  auto kept = window(rows.value(), offset, limit);
  if (!kept.ok()) return std::move(kept).error();
  return std::move(kept).value();
}

}  // namespace zarn::storage

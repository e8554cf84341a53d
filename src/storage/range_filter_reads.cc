/*
 * Reads the rows whose numeric column lies between two inclusive bounds, then cuts out the
 * requested offset and limit. Stored positions that may match are fetched and filtered exactly in
 * chunks; when the file's filter cannot serve, the merged read does the work instead. Offset and
 * limit count passing rows, so they are applied last on either road.
 */
#include "storage/range_filter_reads.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>

#include "common/memory.h"
#include "storage/predicate_reads.h"
#include "storage/projected_reads.h"

namespace zarn::storage {

namespace {

// Candidates are read and checked this many at a time, so that a small
// limit reads little more than the rows it returns.
constexpr size_t kChunkRows = 8192;

// Clamps to what exists: of 10 rows, offset 7 and limit 5 give the last 3, and an offset past the
// end gives an empty batch.
Result<BatchPtr> window(const BatchPtr& batch, uint64_t offset, uint64_t limit) {
  const auto rows = static_cast<uint64_t>(batch->num_rows());
  const uint64_t start = std::min(offset, rows);
  return batch->Slice(static_cast<int64_t>(start), static_cast<int64_t>(std::min(limit, rows - start)));
}

// The candidates' rows that pass, chunk by chunk until `wanted` have passed.
FastPath<BatchPtr> checked_candidates(TableStorage& storage, const std::vector<uint64_t>& candidates,
                                      const ScanFilter& filter, const FilterOutput& output, const std::string& column,
                                      uint64_t wanted) {
  std::vector<BatchPtr> passed;
  uint64_t found = 0;
  size_t start = 0;
  // The body runs once even without candidates, so `passed` holds a batch to return and joining
  // never sees an empty list.
  do {
    const size_t end = std::min(candidates.size(), start + kChunkRows);
    const std::vector<uint64_t> chunk(candidates.begin() + static_cast<std::ptrdiff_t>(start),
                                      candidates.begin() + static_cast<std::ptrdiff_t>(end));
    auto rows = positions_filtered_read(storage, chunk, filter, output, column);
    if (!rows.ok()) return rows;
    found += static_cast<uint64_t>(rows.value()->num_rows());
    passed.push_back(std::move(rows).value());
    // With 20,000 candidates and 10 rows wanted, the loop ends after the first 8,192 if 10 of them
    // pass. More than `wanted` may come back; window() trims the surplus.
    start = end;
  } while (start < candidates.size() && found < wanted);
  if (passed.size() == 1) return passed.front();
  auto joined = arrow::ConcatenateRecordBatches(passed, memory::arrow_pool());
  if (!joined.ok()) return arrow_error_to_io_error(joined.status());
  return *joined;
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
  // The sum saturates: an unlimited request with offset 10 would otherwise wrap round to 9 and
  // stop the reading early.
  const uint64_t wanted = offset > std::numeric_limits<uint64_t>::max() - limit ? std::numeric_limits<uint64_t>::max()
                                                                                : offset + limit;

  // The file's filter gives the rows at or above the lower bound; the upper
  // bound is checked with the rest as they are read.
  auto candidates = stored_candidates(storage, column, ScanOperator::Ge, lo);
  // Only a real error ends the read here; a not-applicable answer falls through to the merged
  // read.
  if (candidates.is_error()) return std::move(candidates).error();
  FastPath<BatchPtr> rows = candidates.ok()
                                ? checked_candidates(storage, candidates.value(), filter, output, column, wanted)
                                : merged_filtered_read(storage, filter, output, column);
  if (!rows.ok()) return rows;
  auto kept = window(rows.value(), offset, limit);
  if (!kept.ok()) return std::move(kept).error();
  return std::move(kept).value();
}

}  // namespace zarn::storage

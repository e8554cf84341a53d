// Batches of a table scan and the evaluation of a ScanFilter over them: wrap
// a record batch, select the rows that pass a filter, and materialise the
// selected rows again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace arrow {
class Array;
class Field;
class RecordBatch;
}  // namespace arrow

namespace zarn::storage {

// Which rows of a batch are selected: every row, or an ascending list.
struct RowSelection {
  bool all = true;
  std::vector<uint32_t> rows;  // when !all
};

struct ScanBatch {
  std::vector<std::pair<std::shared_ptr<arrow::Field>, std::shared_ptr<arrow::Array>>> columns;
  RowSelection selection;
  uint64_t base_row = 0;  // the first row's position in the caller's whole scan
  uint64_t row_count = 0;
};

// Pairs each column of `batch` with its field (shared, not copied); every
// row selected.
ScanBatch project_scan_batch(std::shared_ptr<arrow::RecordBatch> batch, uint64_t base_row);

// The batch with its selection replaced by the rows (of the whole batch)
// that pass `filter`; without a filter, or for an empty batch, the batch as
// it is. Not applicable when a leaf names a column the batch lacks, a column
// of a kind the filter cannot read, or a literal that does not suit its
// column: the caller then answers without the filter. Numbers compare
// exactly, whatever their kinds (x < 2.5 on an integer column selects 2).
FastPath<ScanBatch> filter_scan_batch(ScanBatch batch, const ScanFilter* filter);

// A filter with the work that does not depend on a batch (IN lists
// converted and sorted, dense integer lists made bitmaps) done once, for
// every batch of one scan; read by any number of threads at once. Borrows
// `filter` (null: no filter), which must outlive it.
class PreparedScanFilter {
 public:
  explicit PreparedScanFilter(const ScanFilter* filter);
  ~PreparedScanFilter();
  const ScanFilter* filter() const { return filter_; }
  struct Lists;
  const Lists* lists() const { return lists_.get(); }

 private:
  const ScanFilter* filter_;
  std::shared_ptr<const Lists> lists_;
};

// As above, with the filter prepared once for the whole scan.
FastPath<ScanBatch> filter_scan_batch(ScanBatch batch, const PreparedScanFilter& filter);

// The operands of the filter's top-level AND chain, left to right (the
// filter itself when it is no AND).
std::vector<const ScanFilter*> filter_conjuncts(const ScanFilter& filter);

// The batch with its selection narrowed to the selected rows that pass
// every one of `conjuncts`, operands of the prepared filter's top-level AND
// (so that their IN lists are the prepared ones): the filter taken a few
// conjuncts at a time gives what it gives whole. Not applicable as
// filter_scan_batch.
FastPath<ScanBatch> narrow_scan_batch(ScanBatch batch, const PreparedScanFilter& filter,
                                      std::span<const ScanFilter* const> conjuncts);

// The selected rows as a new record batch (fields copied without schema
// metadata); Arrow failures are invalid-data errors.
Result<std::shared_ptr<arrow::RecordBatch>> scan_output_schema(ScanBatch batch);

}  // namespace zarn::storage

// A table's rows as a sequence of Arrow record batches for folds that run in
// parallel partitions or stream: the table file's row groups read through
// the mapped batch cursors, the pending soft deletes and cell updates laid
// over them, and the rows waiting in the pending-row log at the end. A
// pushed-down filter passes over row groups that cannot match; the rows of a
// batch are not filtered, the caller applies the filter.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/file/mmap_scan/batch_scan.h"
#include "storage/reads/scan.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

struct BatchScanRequest {
  std::vector<std::string> names;      // empty: every column
  const ScanFilter* filter = nullptr;  // the pushed-down WHERE, borrowed
  // Text a row group keeps as a dictionary may come out as a dictionary
  // array (the same texts) when nothing is pending.
  bool dictionary_text = false;
  // Columns among `names` read only to test the filter: a batch read
  // filter first comes without them (its rows passed already), so they are
  // never decoded past the test.
  std::vector<std::string> filter_only = {};
};

struct PendingStateSummary {
  bool delta_file = false;        // the pending-row log exists
  bool pending_overlays = false;  // soft deletes or cell updates are pending
  bool pending_rows = false;      // rows in memory that no row group holds
  bool buffered_rows = false;     // the file has a footer and memory holds rows
};
PendingStateSummary pending_state_summary(TableStorage& storage);

// The soft deletes and cell updates pending when a scan began, shared by its
// sources.
using PendingOverlay = std::shared_ptr<const DeltaStore>;

// One partition of a batched scan. Borrows the table storage, which must
// outlive it.
class BatchSource {
 public:
  // The next batch, or none once the source is used up.
  Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> next();

  // One test of a batch's rows beside the filter: the columns it reads
  // (names of the scan's columns) and the narrowing of a batch's selection
  // to its rows that pass (not applicable: it cannot judge the batch).
  // A test marked `first` is known to keep few rows (a join's keys that a
  // small share of their table holds): a row group read filter first takes
  // it before the filter's conjuncts, which then read their columns only
  // for the rows it kept.
  struct RowTest {
    std::vector<std::string> columns;
    std::function<FastPath<bool>(ScanBatch&)> narrow;
    bool first = false;
  };

  // The next batch with its rows that pass `filter` and then each of
  // `tests` selected (every row without them), `base_row` set as given;
  // none once the source is used up. With `filter_first`, a row group read
  // straight from the file with nothing pending reads the filter's columns
  // first, then each test's columns for the rows still kept only, and the
  // other columns for the rows that passed everything; it comes with those
  // rows alone, all selected, and without the request's filter-only
  // columns. Not applicable where filter_scan_batch or a test is.
  FastPath<std::optional<ScanBatch>> next_selected(const PreparedScanFilter& filter, uint64_t base_row,
                                                   bool filter_first, std::span<const RowTest> tests = {});

 private:
  friend FastPath<std::vector<BatchSource>> scan_batches(TableStorage&, const BatchScanRequest&, uint64_t);
  BatchSource() = default;
  // A batch of the file's rows as the source hands it on.
  Result<std::shared_ptr<arrow::RecordBatch>> finish_file_batch(std::shared_ptr<arrow::RecordBatch> batch) const;
  // Group `group`'s rows passing the filter and the tests, read test by
  // test: those rows alone, or (most rows passing) every row with those
  // selected; not applicable where the cursor cannot read it that way.
  struct PassingRows {
    std::shared_ptr<arrow::RecordBatch> batch;
    std::optional<std::vector<uint32_t>> selected;  // none: every row of the batch
    bool most = false;                              // most of the group's rows passed
  };
  FastPath<PassingRows> read_passing_rows(uint64_t group, const PreparedScanFilter& filter,
                                          std::span<const RowTest> tests);

  TableStorage* storage_ = nullptr;
  std::optional<BatchCursor> cursor_;
  PendingOverlay overlay_;  // none on the plain path, or with nothing pending
  bool keep_id_ = true;
  // Per cursor column: left out of batches read filter first.
  std::vector<bool> filter_only_;
  // The rows of the pending-row log, read by the last source only.
  bool log_rows_read_ = true;
  std::optional<std::vector<std::string>> log_columns_;
  // What the scan's sources found reading row groups filter first, shared
  // by them: once most groups let most of their rows through, the whole
  // read costs less, and the sources take it.
  struct FirstReads;
  std::shared_ptr<FirstReads> first_reads_;
  bool read_whole_next();
};

// At most `partitions` sources over disjoint runs of row groups, the last
// one also reading the pending-row log. Names are bare column names ("_id"
// asks for the row id, which every column also brings). Not applicable: an
// unknown name, a filter on a missing column or one of a kind other than
// Bool, integers up to 64 bits, floats and strings; rows held in memory; an
// in-memory table; pending state on a file without row groups; and a file
// the mapped cursors cannot read while nothing is pending.
FastPath<std::vector<BatchSource>> scan_batches(TableStorage& storage, const BatchScanRequest& request,
                                                uint64_t partitions);

// The scan as one source; none when it is not applicable.
Result<std::optional<BatchSource>> open_batch_scan(TableStorage& storage, const BatchScanRequest& request);

// The whole filtered input of a GROUP BY as one batch with its selection:
// with nothing pending, only the candidate rows of the filter's mapped
// scans are read (the whole table when they exceed three quarters of it),
// and the whole filter is applied to them. Not applicable for the requests
// scan_batches refuses by their names or filter, and when the batch filter
// cannot read the filter.
FastPath<ScanBatch> read_batches_for_group(TableStorage& storage, const BatchScanRequest& request);

}  // namespace zarn::storage

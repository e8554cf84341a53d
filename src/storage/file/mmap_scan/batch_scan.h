// The table file's live rows as a sequence of record batches, one row group
// each, split into partitions of consecutive row groups that callers may
// drive on different threads. A filter only passes over row groups whose
// zone maps rule it out; the rows of a batch are not filtered.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/format/header.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/mmap_scan/column_reads.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

class MappedFile;

// One partition: row groups [next, end) of the footer it shares, read
// through the mapping taken when the scan was prepared, so that a later
// remapping of the table does not disturb it. Borrows the table and the
// filter from the caller.
class BatchCursor {
 public:
  BatchCursor(OnDemandStorage& table, SharedFooter footer, std::vector<size_t> columns, bool include_id,
              const ScanFilter* filter, std::shared_ptr<const MappedFile> map, uint64_t first, uint64_t end,
              bool dictionary_text);

  // The live rows of the next row group that the filter does not rule out
  // ("_id" first when asked, pending cell updates applied), or none once
  // the range is used up. After an error the cursor has moved past the
  // failing group.
  Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> next();

  // next() in two steps: the next row group with live rows that the filter
  // does not rule out (none once the range is used up), then its batch.
  std::optional<uint64_t> next_group();
  Result<std::shared_ptr<arrow::RecordBatch>> read_group(uint64_t group);

  // A row group opened for reads of chosen columns, of every live row or of
  // chosen ones; borrows the cursor.
  class GroupRows {
   public:
    uint64_t rows() const { return rows_; }
    // The columns at `columns` (indices into the cursor's columns) of every
    // live row (`kept` null) or of the live rows at the positions `kept`
    // (ascending), "_id" first when `ids`: only those rows are decoded
    // where a chunk's encoding allows. The arrays are those read_group
    // gives the same rows.
    Result<std::shared_ptr<arrow::RecordBatch>> read(std::span<const size_t> columns,
                                                     const std::vector<uint32_t>* kept, bool ids) const;
    // The positions of the live rows (of those at `kept`, when given) whose
    // column `column` (an index into the cursor's columns) passes every one
    // of `conjuncts`, comparisons with text literals, tested on its stored
    // dictionary codes (dictionary_text_filter.h); not applicable where
    // that does not serve.
    FastPath<std::vector<uint32_t>> text_comparison_rows(size_t column, std::span<const ScanFilter* const> conjuncts,
                                                         const std::vector<uint32_t>* kept) const;

   private:
    friend class BatchCursor;
    GroupRows(const BatchCursor& cursor, OpenedRowGroup group, uint64_t rows)
        : cursor_(&cursor), group_(std::move(group)), rows_(rows) {}
    const BatchCursor* cursor_;
    OpenedRowGroup group_;
    uint64_t rows_;
  };
  // Not applicable while cell updates are pending: read_group lays them
  // over the rows by id after decoding, so a test of the stored values
  // could keep the wrong rows.
  FastPath<GroupRows> open_group(uint64_t group) const;
  bool include_id() const { return include_id_; }
  size_t column_count() const { return columns_.size(); }

  // The index among this cursor's columns of the schema column `name`
  // (qualifiers and letter case as the schema's lookup takes them).
  std::optional<size_t> column_at(std::string_view name) const;

 private:
  OnDemandStorage* table_;
  SharedFooter footer_;
  std::vector<size_t> columns_;
  bool include_id_;
  const ScanFilter* filter_;
  std::shared_ptr<const MappedFile> map_;
  uint64_t next_;
  uint64_t end_;
  bool dictionary_text_;
};

// At most `partitions` cursors (one when 1 is asked or the file has one
// row group) over equal runs of ceil(groups / partitions) row groups, the
// last shorter. Columns as named (every column without a list; "_id" and
// unknown names dropped). Not applicable: no version-4 footer, or no live
// stored row. Errors: not connected "File not open for mmap batch scan";
// the mapping's errors. `dictionary_text`: text a row group keeps in its
// dictionary form comes out as a dictionary array (the same texts).
FastPath<std::vector<BatchCursor>> mmap_batch_scan(OnDemandStorage& t,
                                                   const std::optional<std::vector<std::string>>& names,
                                                   bool include_id, const ScanFilter* filter, uint64_t partitions,
                                                   bool dictionary_text = false);

// True when no row of row group `group` can pass `filter` by the footer's
// zone maps. Only integer and float literals on columns whose stored values
// order as signed integers or floats take part; anything else keeps the
// group.
bool row_group_can_skip(uint64_t group, const FileFooter& footer, const ScanFilter& filter);

}  // namespace zarn::storage

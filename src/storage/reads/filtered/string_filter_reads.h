// Rows whose string column equals a value, with a projection, an offset and
// a limit, compared exactly. Every road answers what the general merged read
// filtered row by row answers, same rows in the same order:
// - one row wanted (limit 1, offset 0): the column's value index names the
//   first row holding the value, read by id and checked;
// - every row held in memory: the in-memory column is scanned;
// - otherwise the table file's matches (the mapped scan), while the file
//   holds the rows that count: the rows outside it (in memory, in the
//   pending-row log) follow the file's, so a window the file fills needs no
//   more;
// - anything else (pending cell updates of the string column, a window the
//   file cannot fill while rows wait outside it): the file's matches with
//   the rows its scan cannot see (candidate_reads.h), and the general
//   merged read where that cannot serve.
// Scans find candidates; the candidates are read with the pending soft
// deletes and cell updates applied and checked with the exact filter before
// the window is taken. The window and output shape are shared with the
// string-and-number filter reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"
#include "storage/file/mmap_scan/scan_filter.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {

// The matching rows [offset, offset + limit) in table order: "_id" first
// when there is no projection or it names "_id", then the projected columns
// the table has, in projection order (every column without one). Errors:
// not found "Filter column: {}"; invalid input "String filter requires
// string column" for a column that holds no strings; read errors.
Result<std::shared_ptr<arrow::RecordBatch>> read_string_filter(TableStorage& storage,
                                                               const std::optional<std::vector<std::string>>& projection,
                                                               std::string_view column, std::string_view value,
                                                               uint64_t limit, uint64_t offset);

// The rows the filter selects, cut to the window and shaped as above, where
// the filter holds only for rows whose string column `column` equals
// `value` (the equality alone, or it AND more). The filter's columns must
// be readable by the batch filter (the caller has checked them).
Result<std::shared_ptr<arrow::RecordBatch>> read_string_match_window(
    TableStorage& storage, const std::optional<std::vector<std::string>>& projection, std::string_view column,
    std::string_view value, const ScanFilter& filter, const std::vector<std::string>& filter_columns,
    uint64_t limit, uint64_t offset);

}  // namespace zarn::storage

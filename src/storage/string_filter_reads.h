// Rows whose string column equals a value, with a projection, an offset and
// a limit, compared exactly. While the table file holds every row the mapped
// scan finds the window's rows; otherwise the general merged read is
// filtered, so that rows held in memory, rows in the pending-row log,
// deleted rows and pending cell updates all count. The window and output
// shape are shared with the string-and-number filter reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/backend.h"
#include "storage/scan_filter.h"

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

// The rows the filter selects from the general read, cut to the window and
// shaped as above. The filter's columns must be readable by the batch
// filter (the caller has checked them).
Result<std::shared_ptr<arrow::RecordBatch>> read_filtered_window(
    TableStorage& storage, const std::optional<std::vector<std::string>>& projection, const ScanFilter& filter,
    const std::vector<std::string>& filter_columns, uint64_t limit, uint64_t offset);

}  // namespace zarn::storage

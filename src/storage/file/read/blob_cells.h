// Raw cells of a table's Blob columns by `_id`, exactly as stored (a
// descriptor or the payload itself): what the blob read methods resolve
// before they materialize payloads. A null cell, an id that is not a live
// row, and a column that is missing or not of type Blob give none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/file/blob/blob.h"

namespace zarn::storage {

class OnDemandStorage;

// One cell. A stored row's null bit comes from its row group's null bitmap
// without decoding the Blob column; only a cell that is not null is read.
// Errors: not connected "File not open for V4 blob null read", the damaged-
// group errors of blob_null_in_row_groups, and those of the row read.
Result<std::optional<BlobBytes>> read_blob_cell(OnDemandStorage& t, const std::string& column, uint64_t id);

// One optional cell per id, in order, the column read once for all of them.
Result<std::vector<std::optional<BlobBytes>>> read_blob_cells(OnDemandStorage& t, const std::string& column,
                                                             std::span<const uint64_t> ids);

}  // namespace zarn::storage

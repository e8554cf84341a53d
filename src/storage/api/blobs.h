// Blob cells through the storage front door: the raw cell (a descriptor) of
// a blob column read through the table's open object, and the blob format's
// own reads of the values a descriptor locates (storage/file/blob/blob.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/api/table.h"
#include "storage/file/blob/blob.h"

namespace zarn::storage {

// The cell of the column for the row with the id; none for a null cell or
// no such row. The open's error when the table cannot be opened.
Result<std::optional<BlobBytes>> read_blob_cell(Table& table, const std::string& column, uint64_t id);
// The same for each id, in order.
Result<std::vector<std::optional<BlobBytes>>> read_blob_cells(Table& table, const std::string& column,
                                                              std::span<const uint64_t> ids);

}  // namespace zarn::storage

// Whole columns already in their stored form (storage/file/write/
// typed_insert.h: `StoredColumns`) appended to a table by a caller that
// holds the table's write hold (tables.h: with_table_write_hold) and made
// sure under it that the table's rows need nothing else kept or checked (no
// constraints, derived vector columns, secondary or full-text indexes). One
// new row group when the table has stored rows and the batch names exactly
// its columns in kinds its row groups hold, else through the owner with
// every row in memory, which adds new columns. Answers the rows' ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"
#include "storage/file/write/typed_insert.h"

namespace zarn::storage {

Result<std::vector<uint64_t>> store_columns_held(const std::filesystem::path& path, StoredColumns columns,
                                                 Durability durability);

}  // namespace zarn::storage

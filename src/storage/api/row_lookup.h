// One row by `_id` with everything pending merged: rows held in memory, the
// row groups of the file, rows still in the pending-row log, and the pending
// cell updates and deletes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"
#include "storage/file/read/id_reads.h"

namespace zarn::storage {

class TableStorage;

// ("_id", value) first, then the columns in table order; none when no live
// row has the id. A save moving rows between memory, the file and the log
// meanwhile sends the read round again.
Result<std::optional<Row>> merged_row(TableStorage& table, uint64_t id);

// Whether the table file at `path` alone holds the rows as reads see them:
// nothing held in memory or unsaved in the object, no rows in the pending-row
// log, no pending deletes or cell updates beside the file.
bool file_alone_holds_rows(const std::filesystem::path& path, TableStorage& table);

}  // namespace zarn::storage

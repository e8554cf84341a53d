// One row by `_id` with everything pending merged: rows held in memory, the
// row groups of the file, rows still in the pending-row log, and the pending
// cell updates and deletes.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "storage/file/read/id_reads.h"

namespace zarn::storage {

class TableStorage;

// ("_id", value) first, then the columns in table order; none when no live
// row has the id. A save moving rows between memory, the file and the log
// meanwhile sends the read round again.
Result<std::optional<Row>> merged_row(TableStorage& table, uint64_t id);

}  // namespace zarn::storage

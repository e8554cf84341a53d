// One row by `_id` with everything pending merged: rows held in memory, the
// row groups of the file, rows still in the pending-row log, and the pending
// cell updates and deletes. Touches no Python object.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.h"
#include "storage/file/read/id_reads.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::python {

// ("_id", value) first, then the columns in table order; none when no live
// row has the id.
Result<std::optional<storage::Row>> merged_row(storage::TableStorage& table, uint64_t id);

}  // namespace zarn::python

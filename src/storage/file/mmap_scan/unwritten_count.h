// How many in-memory rows are in no row group of the table file.
#pragma once

#include <cstdint>

#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// 0 without a file footer, without ids or without in-memory rows; with every
// row loaded, the ids beyond the file's stored rows; otherwise every id. A
// footer that cannot be loaded counts every id as pending.
uint64_t pending_row_count(OnDemandStorage& t);

}  // namespace zarn::storage

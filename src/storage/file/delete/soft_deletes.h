// Soft deletes: rows are marked deleted in the table object's deleted-row
// bitmap (`deleted`, bit i = in-memory row i) without touching the table
// file. The bitmap reaches the file through save_deletion_vectors
// (write/persist.h), the row-group writers and the streaming rewrite.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Bits [start, end) of the bitmap as a new bitmap, bit `start` becoming bit
// 0. Bits beyond the input read as 0 (live).
std::vector<uint8_t> slice_bitmap(std::span<const uint8_t> bits, uint64_t start, uint64_t end);

// Deletes one pending row (in memory, in no row group) by id, counting one
// write of the table. False when no pending row has the id or it was already
// deleted.
bool delete_pending_id(OnDemandStorage& t, uint64_t id);

}  // namespace zarn::storage

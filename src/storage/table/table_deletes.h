// Deletes through a table's storage object: the table file's deletes
// (storage/file/delete) plus the object's unsaved-changes flag and caches.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// delete_ids_in_file (`outside` as there); the table is no longer marked
// for a save once this answers a count.
FastPath<uint64_t> delete_ids_on_disk(TableStorage& s, std::span<const uint64_t> ids,
                                      std::vector<uint64_t>* outside = nullptr);

// Deletes one pending row (in memory, in no row group) by id, counting one
// write of the table, clearing the read caches and marking the table for a
// save. False when no pending row has the id or it was already deleted.
bool delete_id(TableStorage& s, uint64_t id);

// stage_file_delete_patch; a count clears the table's needs-save flag, and
// rows deleted lower the cached row count and clear the read caches, as
// delete_ids_on_disk does. The caller counts the write.
FastPath<uint64_t> stage_delete_patch(TableStorage& s, std::string_view column, double lo, double hi);

}  // namespace zarn::storage

// Deletion vectors written in place: every row group of a table file carries
// one bit per row (set = deleted). Uncompressed row groups have their vector
// at a fixed file offset, so deletes can be written there without rewriting
// the group; a file with a compressed group is rewritten instead.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/file/delete/deletion_write.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Marks the rows with these ids deleted in the deletion vectors of the file
// (ids in no row group are passed over) and writes the footer's deleted
// counts and the header's live row count, synced unless durability is
// "fast", counting one write of the table. Answers the rows newly deleted,
// or not applicable, before writing anything, when the file has no footer,
// no open file or a compressed row group (the caller then deletes in memory
// and commits). The in-memory rows are left as they were; the object's live
// row count drops by the rows deleted. With `outside`,
// the ids that name no row of any row group (rows held in memory or in the
// pending-row log, or no row at all) are added to it, ascending; ids of rows
// the file already marks deleted are not.
FastPath<uint64_t> delete_ids_in_file(OnDemandStorage& t, std::span<const uint64_t> ids,
                                      std::vector<uint64_t>* outside = nullptr);

// Writes the vectors, the footer (with the deleted counts the caller set)
// and the header with its live row count into the file in place, synced
// unless durability is "fast", and makes the object describe them. The
// object keeps its read-only handle (the file is changed in place, so the
// handle stays valid); the map and read caches are dropped.
Status write_deletion_vectors(OnDemandStorage& t, std::span<const DeletionVectorWrite> vectors, FileFooter footer);

// The rows a deletion vector marks deleted.
uint32_t deleted_rows_in_vector(std::span<const uint8_t> vector);

}  // namespace zarn::storage

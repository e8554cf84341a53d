// Pending cell updates written into the table file without rewriting the
// whole table: every row group that holds a row with pending cells is
// written again, with the new values, past the end of the file, and takes
// the old group's place in the footer's directory. The rows keep their ids,
// their positions and their deletion bits, and the groups stay in ascending
// id order, so reads by id and by position see the file as before. The new
// groups and footer go past the end and are synced before one header write
// moves to them (commit_appended_footer): a crash leaves either the old
// groups or the new ones, never both. The old groups' bytes stay unreached
// until a compaction.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/cell_updates/delta_store.h"

namespace zarn::storage {

class OnDemandStorage;

// Writes the store's pending cell updates of live rows of the file's row
// groups into the file as above, and answers the records it wrote (for the
// caller to drop from the store once the file holds them). Records it cannot
// write stay out of the answer: rows outside the row groups or deleted
// there, unknown columns, values whose kind the decoded column does not
// hold as it is, groups lacking a column's section. Not applicable, with
// nothing written, when the file has no version-4 footer or is not open, or
// memory holds rows. The caller holds the table's exclusive lock.
FastPath<DeltaStore::Updates> write_pending_cells_into_groups(OnDemandStorage& t);

// The same rewrite for deletes the file cannot take in place (compressed
// blocks): the groups holding live rows among `ids` (ascending, each once)
// are written again with those rows' deletion bits set. Answers the ids it
// deleted (ascending); the rest (rows outside the row groups, groups
// lacking a column's section) stay for the caller. Same not-applicable
// cases and lock.
FastPath<std::vector<uint64_t>> write_pending_deletes_into_groups(OnDemandStorage& t, std::span<const uint64_t> ids);

}  // namespace zarn::storage

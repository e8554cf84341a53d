// When pending in-memory rows reach disk: the pending-row log path of a
// save, whether a file is worth writing anew and the trimming of logged rows
// from memory.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Appends the last `pending` in-memory rows to the pending-row log and
// removes them from memory. Answers false, changing nothing, when they
// cannot go to the log (no stored rows yet, the schema changed since the
// file was written, a NULL cell, a column the log cannot carry); the caller
// then persists them into the table file.
Result<bool> save_pending_rows_to_log(OnDemandStorage& t, uint64_t pending);

// Whether the object's open file is the one at its path and the header on
// disk points to the footer the object keeps: a write or rewrite from any
// other view would drop rows another object wrote.
bool describes_current_file(OnDemandStorage& t);

// Appends never reuse file space: every append leaves the previous footer,
// and a fold of small tail groups the folded groups, where no header reaches
// them. When such dead bytes outweigh the bytes the header does reach
// (header, row groups, footer) and come to at least kCompactMinDeadBytes,
// the file is worth writing anew (compact_when_mostly_dead in
// storage/table/table_flush.h). False for an object whose view of the file is
// not the file's current state (replaced, or appended to by another object).
inline constexpr uint64_t kCompactMinDeadBytes = uint64_t{4} << 20;
bool mostly_dead(OnDemandStorage& t);

// Keeps the first `keep` in-memory rows and drops the rest.
void truncate_memory_rows(OnDemandStorage& t, uint64_t keep);

// Writes out and fully syncs the write-ahead log, then fully syncs the table
// file, the pending-row log and the store of cell updates where needs_sync
// marks them. A failure stops the walk; bits not handled stay set.
Status sync_marked_files(OnDemandStorage& t);

}  // namespace zarn::storage

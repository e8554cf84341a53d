// Writing a whole table anew through its storage object: the file side
// (storage/file/write) plus the object's unsaved-changes flag and caches.
#pragma once

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// Writes every row of the table into a new file and retires the pending-row
// log (rewrite_all_rows), then marks the table as saved.
Status flush_delta_log(TableStorage& s);

// When dead bytes outweigh the live ones (mostly_dead), writes the file anew
// by flush_delta_log (temporary file and rename, so readers holding the old
// file keep it) and clears the object's caches. Answers whether it rewrote.
// The caller holds the table's exclusive lock.
Result<bool> compact_when_mostly_dead(TableStorage& s);

}  // namespace zarn::storage

// What flush and close fold into a table's files: the rows of its
// pending-row log, its pending deletes and cell updates, and its indexes'
// change logs; and the sync of its files by path.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Whether the table has rows in a pending-row log or pending deletes and
// cell updates in a store beside its file.
bool has_pending_side_files(const std::filesystem::path& path);
// Moves the log's rows into row groups and the pending deletes and cells of
// rows there into the file, on the table's owner under its locks; nothing
// without side files.
Status fold_pending_side_files(const std::filesystem::path& path, Durability durability);
// The indexes' change logs folded into their files, under the table's
// exclusive lock held by the caller. A failure is not the caller's: the logs
// stay, as valid as before.
void fold_index_logs_held(const std::filesystem::path& path);
// Empties the table's write-ahead log once the table file holds every row
// it records (empty_wal_when_applied), so that the log does not grow
// without bound over inserts that flushes make durable in the file. The
// caller has synced the file and holds the table's write locks.
Status empty_applied_wal(const std::filesystem::path& path);
// Syncs the table's files to stable storage by path: rows reach them
// through whichever table object wrote them, and that object may be gone.
Status sync_table_files(const std::filesystem::path& path);

}  // namespace zarn::storage

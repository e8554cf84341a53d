// Deleting the files of a dropped table. A drop deletes them at once, and a
// create at a path its catalog does not list deletes whatever a crash or a
// drop left there first.
//
// The table's lock file is never deleted: other processes keep its counter
// mapped and lock it, and a new lock file at the same path would let two
// writers hold "exclusive" locks at once.
#pragma once

#include <filesystem>

namespace zarn::storage {

// Deletes the table file, its side files (write-ahead log and its replay
// marker, statistics, ANALYZE's statistics, pending-row log and companion,
// pending cell updates, plan feedback, index marker, in-place journal, a
// commit's link and store, temporary files), its blob folder, stale rewrite
// leftovers and staged patches, ignoring every error. The lock file stays.
void remove_table_files(const std::filesystem::path& table_path);

}  // namespace zarn::storage

// Tables that were dropped but whose files are not deleted yet. A drop
// records the table path with the identity of its table file at that moment;
// the files are deleted later, and only while the file at the path is still
// the one that was dropped, so a table created again at the same path is
// never touched. The catalog asks here so that seeding it from the directory
// listing never brings a dropped table back.
//
// The table's lock file is never deleted: other processes keep its counter
// mapped and lock it, and a new lock file at the same path would let two
// writers hold "exclusive" locks at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "storage/file/delete/delete_patches.h"

namespace zarn::storage {

// Records (or replaces) the path's pending removal; `identity` is the table
// file's identity when it was dropped (none when it could not be read: the
// files then go only once the table file is gone).
void schedule_table_removal(const std::filesystem::path& table_path, std::optional<FileIdentity> identity);

// True while the path's removal is pending.
bool table_removal_pending(const std::filesystem::path& table_path);

size_t pending_removal_count();

// Deletes the files of pending tables whose table file is still the dropped
// one (or, without an identity, is gone), at most `limit` tables; answers
// how many. Other entries stay pending.
size_t sweep_pending_removals(size_t limit);

// Before a table is created at a path its catalog does not list: forgets the
// path's pending removal, if any, and deletes the table's files in every
// case (whatever is there belongs to no listed table).
void purge_pending_removal(const std::filesystem::path& table_path);

// Deletes the table file, its side files (write-ahead log and its replay
// marker, statistics,
// ANALYZE's statistics, pending-row log and companion, pending cell
// updates, plan feedback, index marker, in-place journal, a commit's link
// and store, temporary files), its
// blob folder, stale rewrite leftovers and staged patches, ignoring every
// error. The lock file stays.
void remove_table_files(const std::filesystem::path& table_path);

}  // namespace zarn::storage

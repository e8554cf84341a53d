// The process-wide cache of index managers, one per table file path. An
// entry is reused while the table's change counter is the one it was loaded
// at; a write that keeps the indexes in step restamps it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "storage/index/index_manager.h"

namespace zarn::storage {

struct IndexManagerHandle {
  std::mutex mutex;  // held by every user of `manager`
  IndexManager manager;
  std::atomic<uint64_t> epoch{0};  // the table's change counter the manager reflects
  // A write of this process holds the table's exclusive lock and keeps the
  // manager in step: its own moves of the counter leave the manager current.
  std::atomic<bool> writing{false};
};

// The table's shared manager, loaded from its catalog when the cache has no
// current one. A catalog that cannot be loaded is an error (never an empty
// manager, which would lose the table's indexes). Managers of in-memory
// databases live only here and are kept across writes.
Result<std::shared_ptr<IndexManagerHandle>> get_or_load_index_manager(const std::filesystem::path& database_dir,
                                                                      const std::string& table);

// Whether `column` (ASCII case aside) is the first column of one of the
// table's indexes, as the cached manager knows them: no catalog file is read
// while the table is unchanged. A catalog that cannot be loaded counts as
// one that indexes the column (the index's reader then meets the fault).
bool column_leads_an_index(const std::filesystem::path& table_path, std::string_view column);

// How many rows a single-column index of `column` holds under the string
// `value`, through the cached manager (the index's file is read on its first
// use only). None when no such index answers or it cannot be read.
std::optional<size_t> rows_under_string_key(const std::filesystem::path& table_path, const std::string& column,
                                            const std::string& value);

// The counter value the table carries once the write in progress on this
// thread is recorded: inside the thread's deferral scope of the path (the
// write, marked here, then moves the counter once at the scope's end) the
// current value plus one, else the current value. Called under the table's
// exclusive lock, so that no other writer moves the counter meanwhile.
uint64_t table_epoch_after_write(const std::filesystem::path& table_path);

// For a write that leaves every index key as it was (cells of columns no
// index names): the cached manager, when it was current before the write,
// stays current after it, so that the next statement neither loads the
// catalog nor decodes the index files again. Under the table's exclusive
// lock.
void keep_index_manager_through_write(const std::filesystem::path& table_path);

// Drops the cached manager of the table (after its indexes were removed or
// rewritten behind the cache's back).
void evict_index_manager(const std::filesystem::path& table_path);

// Drops the cached managers of every table under `directory`: an in-memory
// database's indexes live only there, and go when its tables do.
void evict_index_managers_under(const std::filesystem::path& directory);

// Removes every index of the table: the index files its catalog lists, the
// catalog itself and the cached manager, so that a table created again under
// the name starts without any. Run by whoever drops the table or replaces a
// leftover of one, under the table's write lock. Failures to remove a file
// are ignored (a catalog that cannot be read still goes; the index files it
// would have named are then left unused, named by no catalog).
void remove_table_indexes(const std::filesystem::path& table_path);

// (database directory, table name) of a table file path: its parent ("."
// when none) and its stem ("default" when none).
std::pair<std::filesystem::path, std::string> split_table_path(const std::filesystem::path& table_path);

}  // namespace zarn::storage

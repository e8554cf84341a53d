// Turning an instance's selection into a table path and a shared table
// storage, the instance's caches of open tables, and the frame every write
// method puts around its engine call. Operations raise Python errors.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "python/bindings/base/storage_object.h"
#include "query/session/id_lookups.h"
#include "storage/durability/table_lock.h"
#include "storage/engine/table_changes.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::python {

using SharedTable = std::shared_ptr<storage::TableStorage>;

// "<path>\0<name>"
std::string cache_key(const fs::path& path, std::string_view name);
std::string insert_cache_key(const fs::path& path, std::string_view name);

fs::path base_dir(ZarnStorage& self);

using query::strip_name_quotes;

// The selected table's path and name. ValueError "No table selected. Call
// create_table() or use_table() first." or "Table not found: {}"; IOError
// when the catalog cannot be read.
std::pair<fs::path, std::string> current_table_path_and_name(ZarnStorage& self);
// ValueError "No table selected. ..." when no table is selected.
std::string current_table_name(ZarnStorage& self);

// The table's one object in this process (its owner, or the registered
// in-memory table) while it is current, or while it still holds unwritten
// rows or changes; none otherwise. The instance's cache only remembers which
// key names which table.
SharedTable cached_table_get(ZarnStorage& self, const std::string& key);
void cached_table_insert(ZarnStorage& self, const std::string& key, SharedTable storage);

// The read handle of a table, from the instance's cache or opened (and then
// cached); IOError when it cannot be opened.
SharedTable storage_for_table_path(ZarnStorage& self, const fs::path& path, const std::string& name);
SharedTable storage_for_current_table(ZarnStorage& self);
// As storage_for_table_path, answering the failure instead of raising it.
Result<SharedTable> storage_result_for(ZarnStorage& self, const fs::path& path, const std::string& name);
// As storage_for_table_path, under the key given; none instead of an error.
SharedTable try_storage_for(ZarnStorage& self, const fs::path& path, const std::string& key);
// As storage_for_table_path, for callers that hold no lock of the table:
// an open that fails while another thread rewrites the table (its pending
// row log folded away between two looks at it) is tried once more under the
// table's shared lock, which waits for the writer. IOError when that fails
// too: the failure is then the table's own.
SharedTable settled_storage_for(ZarnStorage& self, const fs::path& path, const std::string& name);

// True when the table has an index catalog that lists an index (or that
// cannot be read).
bool table_has_secondary_indexes(const fs::path& path, std::string_view name);

// The same under the table's exclusive lock, answered without a look at the
// catalog while the table's counter has not moved since this process last
// looked (a catalog change moves the counter).
bool table_has_secondary_indexes_held(const fs::path& path, std::string_view name);
// After this process's own write under the same hold, which found the table
// with or without indexes: the answer stays known at the counter the write
// left.
void keep_secondary_index_presence(const fs::path& path, bool indexed);

// Saves the pending cell updates of the cached handles of the table.
void flush_cached_storages(ZarnStorage& self, const fs::path& path, const std::string& name);

// Drops everything the instance caches about the table, under any path.
void invalidate_table_caches(ZarnStorage& self, std::string_view name);
// Records that `flush` must open the table again.
void evict_cached_storage(ZarnStorage& self, const fs::path& path, std::string_view name);
void reopen_after_flush(ZarnStorage& self, const fs::path& path, const std::string& name);

// Creates an in-memory table with the columns and registers it with the
// engine.
Status create_memory_table(const fs::path& path, storage::Durability durability,
                           const std::vector<std::pair<std::string, storage::StorageTypeCode>>& columns);
// The names of the in-memory tables registered directly under `dir`.
std::vector<std::string> memory_table_names(const fs::path& dir);
// Deletes a dropped table's file and side files (its lock file stays: it
// carries the change counter other processes still watch).
void remove_table_files(const fs::path& path);

// The engine's write locks and saves, used by several method groups.
using storage::is_memory_table;
using storage::lock_table_for_write;
using storage::save_kept_table;
using storage::save_table;
using storage::TableWriteHold;

}  // namespace zarn::python

// The executor's process-wide cache of open tables, keyed by table path:
// statements from every thread and every storage object on one database use
// the table's one object in this process, the owner of the table owner
// registry (storage/engine/table_owner_registry.h). The cache keeps no object
// of its own: it records which tables statements used, and when, and answers
// the owner while its counter is current and the table file not newer than
// when it was stamped. At most 64 tables are recorded; the least recently
// used go first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

using storage::TableStorage;

// The table object of the path: an in-memory table from the engine's
// registry; the table's owner while it is current (or while it holds changes
// its files lack); otherwise the file is opened (a missing file of a table
// the catalog lists is re-created from the registry) and becomes the owner.
// Open failures: "failed to open table '{}': {}".
Result<std::shared_ptr<TableStorage>> get_or_open_table_storage(const std::filesystem::path& path);

// The owner of a recorded table only while it holds changes its files lack;
// never opens.
std::shared_ptr<TableStorage> cached_table_storage(const std::filesystem::path& path);

// Forgets the table and retires its owner: its files were changed by an
// object outside the registry.
void evict_table_storage(const std::filesystem::path& path);

// Above 64 recorded tables, forgets the least recently used until 63 remain.
void evict_storage_cache_overflow();

// Publishes a table object that a write went through: it becomes the owner
// unless a current one is entered, and the table is recorded.
void register_executor_storage(const std::filesystem::path& path, std::shared_ptr<TableStorage> table);

// Number of recorded tables (all shards).
size_t open_storage_cache_size();

}  // namespace zarn::query

// The executor's process-wide cache of open tables, keyed by table path:
// statements from every thread and every storage object on one database use
// one table object per table. An entry is reused while the table's change
// counter is unchanged; within 500 ms of its last validation it is reused
// without touching the file, afterwards it is validated against the table
// file's and the pending-row log's modification times. At most 64 entries
// are kept; the least recently used go first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

using storage::TableStorage;

// Seconds and nanoseconds of a modification time; (0, 0) when unknown.
struct Fingerprint {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  auto operator<=>(const Fingerprint&) const = default;
};

// The later of the modification times of the table file and of its
// pending-row log ("<path>.delta"); a missing file counts as (0, 0).
Fingerprint table_file_fingerprint(const std::filesystem::path& path);

// The table object of the path: an in-memory table from the engine's
// registry; a cached object while it is current (or while it holds changes
// its files lack); otherwise the file is opened (a missing file of a table
// the catalog lists is re-created from the registry) and cached. Open
// failures: "failed to open table '{}': {}".
Result<std::shared_ptr<TableStorage>> get_or_open_table_storage(const std::filesystem::path& path);

// The cached object only while it holds changes its files lack; never opens.
std::shared_ptr<TableStorage> cached_table_storage(const std::filesystem::path& path);

void evict_table_storage(const std::filesystem::path& path);

// After this process wrote the table: the entry (if any) takes the current
// fingerprint and counter, so the write does not invalidate it.
void refresh_storage_fingerprint(const std::filesystem::path& path);

// Above 64 entries, removes the least recently used until 63 remain.
void evict_storage_cache_overflow();

// Publishes a table object that a write went through, so that statements
// run afterwards use the same object.
void register_executor_storage(const std::filesystem::path& path, std::shared_ptr<TableStorage> table);

// Number of cached entries (all shards).
size_t open_storage_cache_size();

}  // namespace zarn::query

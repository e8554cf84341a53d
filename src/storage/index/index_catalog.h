// The index catalog of a table ("indexes/<table>.idxcat") and its index files
// ("indexes/<table>_<index>.btidx" or ".hashidx"): names, byte layouts, load
// and save. Files are replaced whole through a temporary file and a rename,
// under the table's exclusive lock, so a reader never sees half a file.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/index/index_manager.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

std::filesystem::path index_catalog_path(const IndexManager& manager);
std::filesystem::path index_file_path(const IndexManager& manager, const std::string& index_name, IndexKind kind);

// The table's manager as its catalog describes it, nothing loaded yet. No
// catalog file (or an in-memory database) gives an empty manager; a catalog
// that cannot be read or decoded is an error, never an empty manager.
Result<IndexManager> load_index_catalog(const std::string& table, const std::filesystem::path& database_dir);

// Writes the catalog when the manager is dirty, then every dirty loaded index;
// each flag is cleared once its file is written. `held` must be the table's
// exclusive lock, taken by the caller. In-memory managers write nothing.
Status save_index_catalog(IndexManager& manager, const TableFileLock& held);
// The same, taking the table's exclusive lock for the duration.
Status save_index_catalog(IndexManager& manager);
// The same, for callers that run under the table's exclusive lock by their
// own contract but do not hold its lock object (the engine's row writes).
Status save_index_catalog_held(IndexManager& manager);

std::vector<uint8_t> encode_index_catalog(const IndexManager& manager);
std::vector<uint8_t> encode_index_file(const IndexData& index);
// The contents of an index file; `path` is remembered, the result is clean.
Result<IndexData> decode_index_file(std::span<const uint8_t> bytes, IndexKind kind, std::filesystem::path path);

}  // namespace zarn::storage

/*
 * Passes the stored columns by move to the engine's locked store; no lock is taken here.
 */
#include "storage/api/column_store.h"

#include "storage/engine/engine_writes.h"

namespace zarn::storage {

Result<std::vector<uint64_t>> store_columns_held(const std::filesystem::path& path, StoredColumns columns,
                                                 Durability durability) {
  return store_stored_columns_locked(path, std::move(columns), durability);
}

}  // namespace zarn::storage

#include "storage/backend.h"

#include "storage/on_demand/save_flush.h"

namespace zarn::storage {

TableStorage::TableStorage(std::shared_ptr<OnDemandStorage> table) : on_demand(std::move(table)) {
  column_list.set(on_demand->schema.read()->columns);
}

Status TableStorage::flush() { return sync_marked_files(*on_demand); }

void clear_storage_caches(TableStorage& storage) { storage.string_value_cache.write()->clear(); }

}  // namespace zarn::storage

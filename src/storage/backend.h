// TableStorage: the per-table storage object shared by the engine, the
// executor and the bindings. It holds the table file object with the column
// list, the unsaved-changes flag and the per-table read caches.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/rw_locked.h"
#include "storage/on_demand/storage_core.h"

namespace zarn::storage {

// The value index of one string column, built by the readers.
struct StringValueIndex;

class TableStorage {
 public:
  explicit TableStorage(std::shared_ptr<OnDemandStorage> on_demand);

  OnDemandStorage& file_object() { return *on_demand; }
  const OnDemandStorage& file_object() const { return *on_demand; }

  // Moves pending in-memory rows to disk: into the pending-row log when that
  // is possible, else into the table file.
  Status save();
  // Makes what was written durable: the write-ahead log, and every file that
  // needs_sync marks as written without a sync.
  Status flush();

  std::shared_ptr<OnDemandStorage> on_demand;
  // (column name, storage type code) in schema order, with a flag set
  // whenever the list changes.
  RwLocked<std::vector<std::pair<std::string, StorageTypeCode>>> column_list;
  std::atomic<bool> column_list_dirty{false};
  RwLocked<bool> needs_save;
  RwLocked<std::map<std::string, std::shared_ptr<const StringValueIndex>>> string_value_cache;
};

// Drops the table's per-table read caches.
void clear_storage_caches(TableStorage& storage);

}  // namespace zarn::storage

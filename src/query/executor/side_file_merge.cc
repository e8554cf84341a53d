#include "query/executor/side_file_merge.h"

#include <sys/stat.h>

#include "query/executor/open_storage_cache.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/engine/storage_engine.h"
#include "storage/file/log/row_log.h"
#include "storage/file/log/row_log_fold.h"
#include "storage/table/table_flush.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

namespace {

using storage::DeltaStore;
using storage::Durability;

bool side_file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Status merge_pending_delta_files(const std::string& path) {
  // Cached objects of the table describe the files as they were.
  auto forget_cached = [&] {
    evict_table_storage(path);
    storage::invalidate_engine_caches(path);
  };
  if (side_file_exists(storage::delta_file_path(path))) {
    ZARN_ASSIGN_OR_RETURN(auto table, storage::open_table_storage_create_missing(path));
    ZARN_TRY(storage::merge_delta_file(*table->on_demand));
    forget_cached();
  }
  if (side_file_exists(DeltaStore::path_for(path))) {
    ZARN_ASSIGN_OR_RETURN(auto table, storage::open_or_create_table_storage(path, Durability::Fast));
    if (table->has_pending_writes()) {
      ZARN_TRY(storage::flush_delta_log(*table));
      forget_cached();
    }
  }
  return ok_status();
}

}  // namespace zarn::query

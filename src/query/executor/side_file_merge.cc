#include "query/executor/side_file_merge.h"

#include <sys/stat.h>

#include "query/executor/open_storage_cache.h"
#include "storage/cell_updates/delta_store.h"
#include "storage/engine/table_changes.h"
#include "storage/file/log/row_log.h"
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
  if (!side_file_exists(storage::delta_file_path(path)) && !side_file_exists(DeltaStore::path_for(path))) {
    return ok_status();
  }
  // Through the table's one object of this process, under the table's
  // locks, so that no other object goes on describing the files as they were.
  ZARN_TRY(storage::change_table<bool>(path, Durability::Fast, [](storage::TableStorage& table) -> Result<bool> {
    ZARN_TRY(storage::fold_pending(table));
    return true;
  }));
  evict_table_storage(path);
  return ok_status();
}

}  // namespace zarn::query

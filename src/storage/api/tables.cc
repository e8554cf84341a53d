#include "storage/api/tables.h"

#include "storage/catalog/table_catalog.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/index/index_cache.h"

namespace zarn::storage {

Result<std::shared_ptr<TableStorage>> open_table_for_read(const std::filesystem::path& path) {
  return open_table_cached(path);
}

bool table_present(const std::filesystem::path& path) { return table_exists(path); }

Result<bool> table_listed(const std::filesystem::path& path) { return table_in_catalog(path); }

std::pair<std::filesystem::path, std::string> table_place(const std::filesystem::path& path) {
  return split_table_path(path);
}

Status with_table_write_hold(const std::filesystem::path& path, const std::function<Status()>& work) {
  ZARN_ASSIGN_OR_RETURN(TableWriteHold hold, lock_table_for_write(path));
  return work();
}

}  // namespace zarn::storage

/*
 * Answers which tables exist and where, mostly by passing the question on to the engine and the
 * catalog. The listings take in-memory tables from the engine's registry under its shared lock,
 * and file tables from the catalog, read while its guard is held.
 */
#include "storage/api/tables.h"

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "storage/catalog/table_catalog.h"
#include "storage/engine/schema_resolution.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/index/index_cache.h"

namespace zarn::storage {

Result<std::shared_ptr<TableStorage>> open_table_for_read(const std::filesystem::path& path) {
  return open_table_cached(path);
}

Status ensure_table_file(const std::filesystem::path& path, Durability durability) {
  return open_catalog_table(path, durability);
}

bool table_present(const std::filesystem::path& path) { return table_exists(path); }

Result<bool> table_listed(const std::filesystem::path& path) { return table_in_catalog(path); }

Result<std::vector<std::string>> listed_table_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An existence check that fails with an error also counts as no catalog, so the answer is an
  // empty list and not an error.
  if (!std::filesystem::exists(dir / kCatalogFileName, ec)) return out;
  ZARN_ASSIGN_OR_RETURN(auto guard, open_table_catalog(dir));
  ZARN_ASSIGN_OR_RETURN(auto names, read_catalog_tables(guard));
  for (const auto& entry : names) out.push_back(entry.first);
  return out;
}

Result<std::vector<std::filesystem::path>> sibling_tables(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  const fs::path dir = path.parent_path();
  if (is_memory_table_path(path)) {
    StorageEngine& engine = StorageEngine::get();
    std::shared_lock lock(engine.memory_tables.lock);
    for (const auto& [key, table] : engine.memory_tables.entries) {
      fs::path p = table->path();
      // Paths are compared as spelled, without touching the disk: "a/./t" and "a/t" count as
      // different.
      if (p.parent_path() == dir && p != path) out.push_back(p);
    }
    return out;
  }
  std::error_code ec;
  if (!fs::exists(dir / kCatalogFileName, ec)) return out;
  ZARN_ASSIGN_OR_RETURN(auto guard, open_table_catalog(dir));
  ZARN_ASSIGN_OR_RETURN(auto names, read_catalog_tables(guard));
  for (const auto& [name, table_path] : names)
    if (table_path != path && table_exists(table_path)) out.push_back(table_path);
  return out;
}

Result<bool> catalog_names_table(const std::filesystem::path& path) {
  ZARN_ASSIGN_OR_RETURN(auto guard, open_table_catalog(path.parent_path()));
  ZARN_ASSIGN_OR_RETURN(auto names, read_catalog_tables(guard));
  // The catalog is keyed by bare name, so a path "db/t.x" is looked up as "t".
  return names.count(path.stem().string()) > 0;
}

std::pair<std::filesystem::path, std::string> table_place(const std::filesystem::path& path) {
  return split_table_path(path);
}

Status with_table_write_hold(const std::filesystem::path& path, const std::function<Status()>& work) {
  // The hold is a local, so it lasts until `work` has returned; when it cannot be taken, `work`
  // does not run.
  ZARN_ASSIGN_OR_RETURN(TableWriteHold hold, lock_table_for_write(path));
  return work();
}

}  // namespace zarn::storage

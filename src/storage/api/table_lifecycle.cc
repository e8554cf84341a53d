/*
 * Creates and drops tables, in memory or on disk. An in-memory table exists as an entry in the
 * engine's map; one on disk is first a name in its directory's catalog with an encoded schema
 * beside it, and creating it here writes no table file. The catalog guard is held from the check
 * of a name to its listing, and a schema that can't be registered takes the name out again. False
 * means the name was already there on creation, or wasn't there on a drop.
 */
#include "storage/api/table_lifecycle.h"

#include <mutex>

#include "storage/catalog/dropped_tables.h"
#include "storage/catalog/schema_registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/change_counter.h"
#include "storage/durability/path_registry.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/storage_engine.h"
#include "storage/index/index_cache.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

Result<bool> create_memory_table_with(const fs::path& path, const TableSchema& schema) {
  if (table_exists(path)) return false;
  auto scope = defer_epoch_bumps(path);
  ZARN_ASSIGN_OR_RETURN(auto table, create_table_storage(path.string(), Durability::Fast, schema.columns));
  // Creation takes only the columns, so their metadata is set here, before the map entry below
  // lets others find the table.
  table->file_object().write_rows(row_field::kSchema).schema().column_meta = schema.column_meta;
  StorageEngine& engine = StorageEngine::get();
  {
    std::unique_lock lock(engine.memory_tables.lock);
    engine.memory_tables.entries[path_key(path)] = std::move(table);
  }
  mark_epoch_dirty(path);
  return true;
}

Result<bool> list_new_table(const fs::path& path, const TableSchema& schema,
                            const std::function<void()>& clear_leftovers) {
  // The catalog name is the file's stem, so that the catalog always names
  // the file the table lives in.
  const std::string name = path.stem().string();
  ZARN_ASSIGN_OR_RETURN(auto guard, open_table_catalog(path.parent_path()));
  ZARN_ASSIGN_OR_RETURN(auto names, read_catalog_tables(guard));
  // A listed name refuses the creation unless take_seeded accepts it; then the old entry is
  // removed, and the name is listed anew below.
  if (names.count(name) && !guard.take_seeded(name)) return false;
  if (names.count(name)) (void)catalog_remove_table(guard, name);
  auto scope = defer_epoch_bumps(path);
  clear_leftovers();
  ZARN_TRY(catalog_add_table(guard, name));
  // The lambda gathers encoding and registration failures in one status, so that either one
  // reaches the rollback below instead of returning past it.
  Status registered = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(auto bytes, schema.encode());
    return register_table_schema(guard, name, bytes);
  }();
  if (!registered.ok()) {
    (void)catalog_remove_table(guard, name);
    return std::move(registered).error();
  }
  invalidate_engine_caches(path);
  mark_epoch_dirty(path);
  return true;
}

void remove_table_leftovers(const fs::path& path) {
  forget_table(path);
  remove_table_files(path);
  // Indexes are kept beside the table file, and a leftover's would come back
  // under the new table.
  remove_table_indexes(path);
  invalidate_engine_caches(path);
}

Result<bool> drop_table_storage(const fs::path& path) {
  if (is_memory_table_path(path)) {
    // Memory tables have no catalog entry here, so forget_table's answer decides whether there was
    // a table to drop.
    if (!forget_table(path)) return false;
    remove_table_indexes(path);
    notify_rows_changed(path, RowChangeKind::Dropped, {});
    return true;
  }
  auto scope = defer_epoch_bumps(path);
  {
    // The catalog goes first: an unlisted name or a catalog error returns before any file is
    // removed. The guard ends with this block.
    ZARN_ASSIGN_OR_RETURN(auto guard, open_table_catalog(path.parent_path()));
    ZARN_ASSIGN_OR_RETURN(auto removed, catalog_remove_table(guard, path.stem().string()));
    if (!removed) return false;
    ZARN_TRY(unregister_table_schema(guard, path.stem().string()));
  }
  forget_table(path);
  remove_table_files(path);
  remove_table_indexes(path);
  notify_rows_changed(path, RowChangeKind::Dropped, {});
  mark_epoch_dirty(path);
  return true;
}

Result<bool> register_listed_table(
    const fs::path& dir, const std::string& name,
    const std::optional<std::vector<std::pair<std::string, StorageTypeCode>>>& columns,
    const std::function<void()>& clear_leftovers) {
  ZARN_ASSIGN_OR_RETURN(auto guard, open_table_catalog(dir));
  ZARN_ASSIGN_OR_RETURN(auto names, read_catalog_tables(guard));
  if (names.count(name)) return false;
  clear_leftovers();
  ZARN_TRY(catalog_add_table(guard, name));
  // Without columns the name stays listed with no schema registered.
  if (!columns) return true;
  TableSchema schema;
  for (const auto& [column, code] : *columns) schema.add_column(column, code);
  Status registered = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(auto bytes, schema.encode());
    return register_table_schema(guard, name, bytes);
  }();
  if (!registered.ok()) (void)catalog_remove_table(guard, name);
  ZARN_TRY(registered);
  return true;
}

Result<std::optional<fs::path>> unlist_table(const fs::path& dir, const std::string& name) {
  ZARN_ASSIGN_OR_RETURN(auto guard, open_table_catalog(dir));
  ZARN_ASSIGN_OR_RETURN(auto removed, catalog_remove_table(guard, name));
  if (!removed) return std::optional<fs::path>();
  ZARN_TRY(unregister_table_schema(guard, name));
  // The files removed are those at the path the catalog gave back for the name, which is also the
  // answer to the caller.
  remove_table_files(*removed);
  remove_table_indexes(*removed);
  return std::optional<fs::path>(*removed);
}

}  // namespace zarn::storage

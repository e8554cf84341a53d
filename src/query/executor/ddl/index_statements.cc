/*
 * Creates, drops and rebuilds the indexes of one table. Each statement checks that the table
 * exists, gets the index manager for its directory and stem, and works on it under the handle's
 * mutex until the index catalog is saved. Building reads the table from disk, so creation and
 * rebuilding first save the rows held in memory. Dropping the last index, or rebuilding them all,
 * also clears the table's mark that its indexes are stale.
 */
#include "query/executor/ddl/index_statements.h"

#include <algorithm>
#include <mutex>

#include "storage/api/change_marks.h"
#include "storage/api/index_reads.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

// For a file table either the file or a catalog entry is enough, so a table that is listed but has
// no file yet passes. A memory table has only the presence test.
Status require_index_table(const fs::path& path, const std::string& table_name) {
  if (storage::is_memory_table_path(path) ? storage::table_present(path) : fs::exists(path)) return ok_status();
  if (!storage::is_memory_table_path(path)) {
    ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_listed(path));
    if (listed) return ok_status();
  }
  return not_found("Table '{}' does not exist", table_name);
}

// No type means HASH. The comparison is exact, so the caller has to pass the type in upper case.
Result<storage::IndexKind> index_kind(const std::optional<std::string>& type) {
  if (!type || *type == "HASH") return storage::IndexKind::Hash;
  if (*type == "BTREE" || *type == "B-TREE" || *type == "B_TREE") return storage::IndexKind::BTree;
  return invalid_input("Unknown index type: {}. Use HASH or BTREE", *type);
}

// Rows the table object holds only in memory reach its files first: the
// index rebuild reads the table from disk.
Result<storage::SharedTable> table_with_rows_on_disk(const fs::path& path) {
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, storage::open_table_for_read(path));
  if (!storage::is_memory_table_path(path)) ZARN_TRY(table->save());
  return table;
}

// Callers hold the handle's mutex; the manager's in_memory flag picks which way the catalog is
// saved.
Status save_catalog(storage::IndexManager& manager) {
  return manager.in_memory ? storage::save_index_catalog(manager) : storage::save_index_catalog_held(manager);
}

}  // namespace

Result<ExecutionResult> execute_create_index(const fs::path& path, const std::string& table_name,
                                             const std::string& index_name, const std::vector<std::string>& columns,
                                             bool unique, const std::optional<std::string>& index_type,
                                             bool if_not_exists) {
  if (columns.empty()) return invalid_input("CREATE INDEX requires at least one column");
  ZARN_ASSIGN_OR_RETURN(storage::IndexKind kind, index_kind(index_type));
  ZARN_TRY(require_index_table(path, table_name));
  auto [dir, stem] = storage::table_place(path);
  ZARN_ASSIGN_OR_RETURN(auto handle, storage::get_or_load_index_manager(dir, stem));
  // Held from the name check to the catalog save, so two statements sharing this handle cannot
  // both find the name free and create it.
  std::lock_guard lock(handle->mutex);
  storage::IndexManager& manager = handle->manager;
  // Tested before the table is opened, so IF NOT EXISTS on an existing index returns without
  // saving rows or checking the columns.
  if (storage::find_index(manager, index_name)) {
    if (if_not_exists) return ExecutionResult::rows_affected(0);
    return invalid_input("Index '{}' already exists on table '{}'", index_name, table_name);
  }
  ZARN_ASSIGN_OR_RETURN(storage::SharedTable table, table_with_rows_on_disk(path));
  const storage::ColumnTypes schema = table->column_schema();
  // Keeps the type of the first listed column only: for an index on (b, a) it is b's type. The
  // empty-list check at the top guarantees it is set when create_index reads it.
  std::optional<storage::DataType> first_type;
  for (const std::string& column : columns) {
    auto it = std::find_if(schema.begin(), schema.end(), [&](const auto& c) { return c.first == column; });
    if (it == schema.end()) return not_found("Column '{}' not found in table '{}'", column, table_name);
    if (!first_type) first_type = it->second;
  }
  ZARN_TRY(storage::create_index(manager, index_name, columns, kind, unique, *first_type));
  // The definition has to be in the manager before it can be filled by name. If filling or saving
  // fails, the definition is dropped and the catalog saved again; errors of that cleanup are
  // ignored so that the first failure is the one reported.
  Status filled = storage::rebuild_index(manager, index_name);
  if (filled.ok()) filled = save_catalog(manager);
  if (!filled.ok()) {
    (void)storage::drop_index(manager, index_name);
    (void)save_catalog(manager);
    return std::move(filled).error();
  }
  // Reports the table's active rows, while an index that already existed reports 0.
  return ExecutionResult::rows_affected(int64_t(table->active_row_count()));
}

Result<ExecutionResult> execute_drop_index(const fs::path& path, const std::string& table_name,
                                           const std::string& index_name, bool if_exists) {
  ZARN_TRY(require_index_table(path, table_name));
  auto [dir, stem] = storage::table_place(path);
  ZARN_ASSIGN_OR_RETURN(auto handle, storage::get_or_load_index_manager(dir, stem));
  std::lock_guard lock(handle->mutex);
  if (!storage::find_index(handle->manager, index_name)) {
    if (if_exists) return ExecutionResult::rows_affected(0);
    return not_found("Index '{}' not found", index_name);
  }
  ZARN_TRY(storage::drop_index(handle->manager, index_name));
  ZARN_TRY(save_catalog(handle->manager));
  // No index left to be behind the rows.
  if (handle->manager.defs.empty()) {
    ZARN_TRY(storage::clear_table_indexes_stale(path));
    handle->manager.write_open = false;
  }
  return ExecutionResult::rows_affected(0);
}

Result<ExecutionResult> execute_reindex(const fs::path& path, const std::string& table_name) {
  ZARN_TRY(require_index_table(path, table_name));
  ZARN_TRY(table_with_rows_on_disk(path));
  auto [dir, stem] = storage::table_place(path);
  ZARN_ASSIGN_OR_RETURN(auto handle, storage::get_or_load_index_manager(dir, stem));
  int64_t rebuilt = 0;
  {
    std::lock_guard lock(handle->mutex);
    // Names are copied out first, so the rebuild loop does not rely on pointers into the manager
    // while it is being changed.
    std::vector<std::string> names;
    for (const auto* def : storage::list_table_indexes(handle->manager)) names.push_back(def->name);
    for (const std::string& name : names) {
      // The first failure ends the statement before the catalog is saved or the stale mark
      // cleared, even if earlier indexes were rebuilt.
      ZARN_TRY(storage::rebuild_index(handle->manager, name));
      ++rebuilt;
    }
    // A table without indexes skips the catalog save but still has its stale mark cleared.
    if (rebuilt > 0) ZARN_TRY(save_catalog(handle->manager));
    // Every index now holds what the rows say.
    ZARN_TRY(storage::clear_table_indexes_stale(path));
    handle->manager.write_open = false;
  }
  // The number is of indexes rebuilt, not rows: a table with three indexes gives 3.
  return ExecutionResult::rows_affected(rebuilt);
}

}  // namespace zarn::query

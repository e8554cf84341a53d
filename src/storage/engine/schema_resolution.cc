#include "storage/engine/schema_resolution.h"

#include <optional>
#include <shared_mutex>

#include "common/files/fs.h"
#include "storage/catalog/schema_registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/table_lock.h"

namespace zarn::storage {

namespace {

bool carries_metadata(const TableSchema& schema) {
  for (const ColumnMeta& meta : schema.column_meta) {
    if (meta != ColumnMeta{}) return true;
  }
  return false;
}

// Puts the registered metadata of every column the table has in place of its
// own, then saves so that the table file carries it too.
Status reapply_metadata(TableStorage& table, const TableSchema& registered) {
  OnDemandStorage& file = table.file_object();
  {
    auto held = file.write_rows(row_field::kSchema);
    auto& schema = held.schema();
    for (size_t i = 0; i < registered.columns.size() && i < registered.column_meta.size(); ++i) {
      const auto position = schema.column_index(registered.columns[i].first);
      if (!position) continue;
      if (schema.column_meta.size() <= *position) schema.column_meta.resize(schema.columns.size());
      schema.column_meta[*position] = registered.column_meta[i];
    }
  }
  // A writer holding the table's exclusive lock (and with it, in lock order,
  // possibly the path's write lock) saves as it is: taking the write lock
  // again would wait on itself. Anyone else takes both, in order.
  if (thread_holds_table_lock(table.path())) return table.save();
  ZARN_ASSIGN_OR_RETURN(TableFileLock file_lock, lock_table_file(table.path(), /*exclusive=*/true));
  std::unique_lock write_lock(table_write_lock(table.path()));
  return table.save();
}

}  // namespace

Result<std::shared_ptr<TableStorage>> resolve_table_schema(const std::filesystem::path& table_path,
                                                           Durability durability) {
  ZARN_ASSIGN_OR_RETURN(std::optional<TableSchema> registered, registered_table_schema(table_path));
  const std::string path = table_path.string();
  if (!fs::exists(path)) {
    // Two threads or processes resolving one missing table create its file
    // once: under the table's exclusive lock, and only if it is still
    // missing then. A second file renamed over the first would lose the rows
    // another process stored in it meanwhile.
    std::optional<TableFileLock> lock;
    if (!thread_holds_table_lock(table_path)) {
      ZARN_ASSIGN_OR_RETURN(TableFileLock taken, lock_table_file(table_path, /*exclusive=*/true));
      lock.emplace(std::move(taken));
    }
    auto file_mutex = table_file_mutex(table_path);
    if (!fs::exists(path)) {
      const ColumnCodes columns = registered ? registered->columns : ColumnCodes{};
      ZARN_TRY(create_table_storage(path, durability, columns));
    }
  }
  ZARN_ASSIGN_OR_RETURN(std::shared_ptr<OnDemandStorage> file, OnDemandStorage::open_or_create(path, durability));
  const uint64_t rows = file->active_count();
  std::shared_ptr<TableStorage> table = new_table_storage(std::move(file), rows);
  if (registered && carries_metadata(*registered)) ZARN_TRY(reapply_metadata(*table, *registered));
  return table;
}

Status open_catalog_table(const std::filesystem::path& table_path, Durability durability) {
  if (fs::exists(table_path.string())) return ok_status();
  ZARN_ASSIGN_OR_RETURN(bool registered, table_in_catalog(table_path));
  if (!registered) return not_found("table '{}' does not exist", table_path.string());
  ZARN_TRY(resolve_table_schema(table_path, durability));
  return ok_status();
}

}  // namespace zarn::storage

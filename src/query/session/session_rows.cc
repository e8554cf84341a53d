// The session's row methods beside its statements: the storage door it owns
// and the deletes by a condition, whose rows the executor's condition
// chooses inside the door's change of the table.
#include <vector>

#include "query/executor/context.h"
#include "query/executor/ddl/create_drop_table.h"
#include "query/executor/files/copy/copy_from.h"
#include "query/executor/planner/plan_feedback.h"
#include "query/executor/row_deletes.h"
#include "query/session/session.h"
#include "query/sql_parser/where_clause.h"
#include "storage/api/database.h"
#include "storage/api/table.h"
#include "storage/catalog/dropped_tables.h"
#include "storage/catalog/schema_registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/index/index_cache.h"

namespace zarn::query {

Result<uint64_t> Session::delete_rows_where(const std::string& name, const std::filesystem::path& path,
                                            std::optional<std::string_view> where) {
  storage::Table table = door_->table(path, name);
  ExecutionContext ctx{.base_dir = database_dir(), .default_table_path = path, .root_dir = root_,
                       .session = variables_};
  ZARN_TRY(door_->save_pending_cells(path, name));
  Result<uint64_t> deleted = [&]() -> Result<uint64_t> {
    std::optional<sql::SqlExpr> condition;
    if (where) {
      ZARN_ASSIGN_OR_RETURN(auto parsed, sql::parse_where_clause(*where));
      condition = std::move(parsed);
    }
    auto guard = enter_execution_context(ctx);
    return table.delete_chosen(
        [&](storage::TableStorage& object) { return ids_matching(object, condition, name, path); });
  }();
  door_->forget(name);
  return deleted;
}

Result<bool> Session::register_table(const std::string& name, const std::filesystem::path& path,
                                     const std::optional<std::vector<std::pair<std::string, uint8_t>>>& columns) {
  const std::filesystem::path dir = database_dir();
  ZARN_ASSIGN_OR_RETURN(auto guard, storage::open_table_catalog(dir));
  ZARN_ASSIGN_OR_RETURN(auto names, storage::read_catalog_tables(guard));
  if (names.count(name)) return false;
  // What a dropped table of the name left behind (a killed process, a
  // database opened with drop_if_exists) is not the new table's.
  clear_table_leftovers(path);
  ZARN_TRY(storage::catalog_add_table(guard, name));
  if (!columns) return true;
  storage::TableSchema schema;
  for (const auto& [column, code] : *columns) schema.add_column(column, code);
  Status registered = [&]() -> Status {
    ZARN_ASSIGN_OR_RETURN(auto bytes, schema.encode());
    return storage::register_table_schema(guard, name, bytes);
  }();
  if (!registered.ok()) (void)storage::catalog_remove_table(guard, name);
  ZARN_TRY(registered);
  return true;
}

Result<bool> Session::drop_table(const std::string& name) {
  door_->forget(name);
  const std::filesystem::path dir = database_dir();
  const std::filesystem::path path = dir / (name + ".zarn");
  if (options_.in_memory) {
    if (!storage::Database::drop_memory_table(path)) return false;
  } else {
    Result<bool> dropped = [&]() -> Result<bool> {
      ZARN_ASSIGN_OR_RETURN(auto guard, storage::open_table_catalog(dir));
      ZARN_ASSIGN_OR_RETURN(auto removed, storage::catalog_remove_table(guard, name));
      if (!removed) return false;
      ZARN_TRY(storage::unregister_table_schema(guard, name));
      storage::remove_table_files(*removed);
      storage::remove_table_indexes(*removed);
      planner::discard_plan_feedback(*removed);
      return true;
    }();
    if (!dropped.ok() || !*dropped) return dropped;
    storage::Database::note_dropped(path);
  }
  storage::notify_rows_changed(path, storage::RowChangeKind::Dropped, {});
  forget_table(name);
  unselect_table(name);
  return true;
}

Result<ExecutionResult> Session::import_temporary_table(const std::string& name, const std::filesystem::path& path,
                                                        const std::string& file_path, const std::string& format,
                                                        const std::vector<std::pair<std::string, std::string>>& options) {
  ExecutionContext ctx;
  ctx.temp_dir = temp_dir_;
  auto guard = enter_execution_context(ctx);
  // A name registered before and dropped leaves its schema in the
  // temporary directory's catalog: the new file decides the columns.
  storage::Table table = door_->table(path, name);
  (void)table.with_write_hold([&]() -> Status {
    (void)execute_drop_table(path, name, true);
    return ok_status();
  });
  auto r = files::import_file_into_table(path, name, file_path, format, options);
  if (!r.ok()) storage::Database::remove_temporary_table(path, /*with_log=*/false);
  return r;
}

}  // namespace zarn::query

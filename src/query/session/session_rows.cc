// The session's row methods beside its statements: the tables of its
// storage door (row_methods.h for one table's), the deletes by a condition,
// whose rows the executor's condition chooses inside the door's change of
// the table, the catalog's registration and drop of tables, and close.
#include <vector>

#include "query/executor/core/context.h"
#include "query/executor/ddl/create_drop_table.h"
#include "query/executor/dml/row_deletes.h"
#include "query/executor/files/copy/copy_from.h"
#include "query/executor/planner/plan_feedback.h"
#include "query/session/session.h"
#include "query/sql_parser/where_clause.h"
#include "storage/api/database.h"
#include "storage/api/index_reads.h"
#include "storage/api/row_changes.h"
#include "storage/api/table.h"
#include "storage/api/table_lifecycle.h"

namespace zarn::query {

// Most members here hand straight on to the session's storage door or to its static functions;
// deleting, registering, dropping and importing add steps of their own. Those steps run in an
// order that matters: cells are saved before rows are chosen, a table is dropped before the
// listener hears of it, and what the door keeps is forgotten around the change. Paths come from
// the caller, except in the drop, which builds its own from the database directory.
TableRows Session::table_rows(std::filesystem::path path, std::string name) const {
  return TableRows(*door_, std::move(path), std::move(name));
}

bool Session::table_stored_at(const std::filesystem::path& path) { return storage::Database::table_at(path); }

Result<bool> Session::catalog_lists(const std::filesystem::path& dir, const std::string& name) {
  return storage::Database::catalog_lists(dir, name);
}

void Session::ask_for_first_read(const std::filesystem::path& path) { storage::Database::ask_for_first_read(path); }

Result<std::vector<std::string>> Session::table_names(const std::filesystem::path& dir) const {
  return door_->table_names(dir);
}

Status Session::create_memory_table(const std::filesystem::path& path,
                                    const std::optional<std::vector<std::pair<std::string, uint8_t>>>& columns) {
  return door_->create_memory_table(path, columns);
}

void Session::forget_open_table(std::string_view name) { door_->forget(name); }
void Session::forget_open_tables() { door_->forget_all(); }

bool Session::path_inside(const std::filesystem::path& path, const std::filesystem::path& directory) {
  return storage::Database::path_inside(path, directory);
}

void Session::remove_temporary_table(const std::filesystem::path& path, bool with_log) {
  storage::Database::remove_temporary_table(path, with_log);
}

void Session::drop_contents(const std::filesystem::path& root, bool in_memory) {
  if (in_memory) storage::Database::drop_memory_contents(root);
  else storage::Database::drop_contents(root);
}

// Only the paths of the mapped tables go to the door; their names play no part in the saving.
Status Session::save_for_close() {
  std::vector<std::filesystem::path> mapped;
  for (const auto& [name, path] : mapped_tables()) mapped.push_back(path);
  return door_->save_for_close(mapped);
}

void Session::release_after_close() { door_->release_after_close(database_dir()); }

Result<uint64_t> Session::delete_rows_where(const std::string& name, const std::filesystem::path& path,
                                            std::optional<std::string_view> where) {
  storage::Table table = door_->table(path, name);
  ExecutionContext ctx{.base_dir = database_dir(), .default_table_path = path, .root_dir = root_,
                       .temp_dir = std::nullopt, .session = variables_, .file_access = std::nullopt,
                       .cancel = nullptr, .memory = nullptr};
  // Saving comes before any row is chosen; a failure here returns with no row deleted.
  ZARN_TRY(door_->save_pending_cells(path, name));
  // The lambda turns the early return of a parse error into a value, so that the forget below runs
  // after it too.
  Result<uint64_t> deleted = [&]() -> Result<uint64_t> {
    std::optional<sql::SqlExpr> condition;
    // Without a condition the optional stays empty, and ids_matching then chooses every row.
    if (where) {
      ZARN_ASSIGN_OR_RETURN(auto parsed, sql::parse_where_clause(*where));
      condition = std::move(parsed);
    }
    // The guard lasts until the lambda returns, so the condition is evaluated and the rows deleted
    // inside this context.
    auto guard = enter_execution_context(ctx);
    // The ids are chosen in a callback on the object delete_chosen passes in, not beforehand:
    // choosing and deleting are one step under its locks.
    return table.delete_chosen(
        [&](storage::TableStorage& object) { return ids_matching(object, condition, name, path); });
  }();
  door_->forget(name);
  return deleted;
}

// The clearing goes in as a callback and does not run up front, because a name the catalog still
// lists has live files at the path.
Result<bool> Session::register_table(const std::string& name, const std::filesystem::path& path,
                                     const std::optional<std::vector<std::pair<std::string, uint8_t>>>& columns) {
  const std::filesystem::path dir = database_dir();
  // What a dropped table of the name left behind (a killed process, a
  // database opened with drop_if_exists) is not the new table's.
  return storage::register_listed_table(dir, name, columns, [&] { clear_table_leftovers(path); });
}

// The path is always the name in the database directory, so "t" gives "t.zarn" there even when the
// session mapped t to another path.
Result<bool> Session::drop_table(const std::string& name) {
  door_->forget(name);
  const std::filesystem::path dir = database_dir();
  const std::filesystem::path path = dir / (name + ".zarn");
  if (options_.in_memory) {
    if (!storage::Database::drop_memory_table(path)) return false;
  } else {
    // An empty answer of unlist_table means the name was not listed and becomes false; otherwise
    // what was removed tells which plan feedback to discard.
    Result<bool> dropped = [&]() -> Result<bool> {
      ZARN_ASSIGN_OR_RETURN(auto removed, storage::unlist_table(dir, name));
      if (!removed) return false;
      planner::discard_plan_feedback(*removed);
      return true;
    }();
    // An error or a false leaves here, before the listener is told and before the session's
    // mapping and selection change.
    if (!dropped.ok() || !*dropped) return dropped;
    storage::Database::note_dropped(path);
  }
  storage::notify_rows_changed(path, storage::RowChangeKind::Dropped, {});
  // Both calls are needed: forgetting the path leaves the selection as it was.
  forget_table(name);
  unselect_table(name);
  return true;
}

Result<ExecutionResult> Session::import_temporary_table(const std::string& name, const std::filesystem::path& path,
                                                        const std::string& file_path, const std::string& format,
                                                        const std::vector<std::pair<std::string, std::string>>& options) {
  ExecutionContext ctx;
  ctx.temp_dir = temp_dir_;
  // The guard lasts to the end of the method and so covers both the drop and the import.
  auto guard = enter_execution_context(ctx);
  // A name registered before and dropped leaves its schema in the
  // temporary directory's catalog: the new file decides the columns.
  storage::Table table = door_->table(path, name);
  (void)table.with_write_hold([&]() -> Status {
    (void)execute_drop_table(path, name, true);
    // The drop's own result is discarded, so the import goes ahead whether or not an older table
    // was there.
    return ok_status();
  });
  auto r = files::import_file_into_table(path, name, file_path, format, options);
  // The removal follows a failed import only, and the import's own error is still what the caller
  // gets.
  if (!r.ok()) storage::Database::remove_temporary_table(path, /*with_log=*/false);
  return r;
}

}  // namespace zarn::query

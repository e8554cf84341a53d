#include "query/executor/ddl/alter_table.h"

#include "query/executor/dml/dml_table.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/planner/plan_feedback.h"
#include "storage/catalog/schema_registry.h"
#include "storage/catalog/table_catalog.h"
#include "storage/durability/change_counter.h"
#include "storage/engine/column_rename.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/storage_engine.h"
#include "storage/engine/table_changes.h"
#include "storage/file/io/table_names.h"
#include "storage/table/table_storage.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

Status apply(storage::TableStorage& table, const sql::AlterTableOp& op) {
  using Op = sql::AlterTableOp;
  storage::notify_rows_changing(table.file_object().path());
  if (auto* add = std::get_if<Op::AddColumn>(&op.op)) {
    ZARN_TRY(storage::check_column_name(add->name));
    ZARN_TRY(table.add_column(add->name, add->data_type));
    ZARN_TRY(storage::save_changed_schema(table));
    // A table re-created from the registry gets the column too.
    ZARN_TRY(storage::record_added_column(table.file_object().path(), add->name, add->data_type));
  } else if (auto* drop = std::get_if<Op::DropColumn>(&op.op)) {
    return storage::drop_column_and_save(table, drop->name);
  } else {
    const auto& rename = std::get<Op::RenameColumn>(op.op);
    ZARN_TRY(storage::check_column_name(rename.new_name));
    ZARN_TRY(storage::rename_table_column(table, rename.old_name, rename.new_name));
    ZARN_TRY(storage::save_changed_schema(table));
  }
  // The columns whose text is indexed may be others now.
  storage::notify_rows_changed(table.file_object().path(), storage::RowChangeKind::Rewritten, {});
  return ok_status();
}

}  // namespace

Result<ExecutionResult> execute_alter_table(const fs::path& path, const std::string& table_name,
                                            const sql::AlterTableOp& op) {
  bool known = storage::is_memory_table_path(path) && storage::table_exists(path);
  if (!storage::is_memory_table_path(path)) {
    ZARN_ASSIGN_OR_RETURN(known, storage::table_in_catalog(path));
  }
  if (!known) return not_found("Table '{}' does not exist", table_name);
  // A listed table without a file gets it from its registered schema first.
  ZARN_TRY(require_table(path, table_name));
  evict_table_storage(path);
  Result<bool> changed = storage::change_table<bool>(path, statement_durability(), [&](storage::TableStorage& table)
                                                                                       -> Result<bool> {
    ZARN_TRY(storage::fold_pending(table));
    ZARN_TRY(apply(table, op));
    return true;
  });
  evict_table_storage(path);
  // Plans learned over the old columns no longer apply.
  planner::discard_plan_feedback(path);
  if (!changed.ok()) return std::move(changed).error();
  return ExecutionResult::rows_affected(0);
}

}  // namespace zarn::query

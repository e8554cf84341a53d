/*
 * Runs one ALTER TABLE operation against a table that must already be known, in a fixed order:
 * existence check, making sure the table is there to change, eviction of the cached open table,
 * the change, then a second eviction and removal of learned plans.
 */
#include "query/executor/ddl/alter_table.h"

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/dml/dml_table.h"
#include "query/executor/planner/plan_feedback.h"
#include "storage/api/change_marks.h"
#include "storage/api/column_changes.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

Status apply(const fs::path& path, const sql::AlterTableOp& op) {
  using Op = sql::AlterTableOp;
  const storage::Durability durability = statement_durability();
  if (auto* add = std::get_if<Op::AddColumn>(&op.op)) return storage::add_table_column(path, durability, add->name, add->data_type);
  if (auto* drop = std::get_if<Op::DropColumn>(&op.op)) return storage::remove_table_column(path, durability, drop->name);
  // The last alternative is taken without a test: std::get throws if the operation is none of the
  // three handled here.
  const auto& rename = std::get<Op::RenameColumn>(op.op);
  return storage::rename_column(path, durability, rename.old_name, rename.new_name);
}

}  // namespace

Result<ExecutionResult> execute_alter_table(const fs::path& path, const std::string& table_name,
                                            const sql::AlterTableOp& op) {
  // A memory table is known by its presence alone; a file table is looked up through table_listed,
  // whose own error is passed on.
  bool known = storage::is_memory_table_path(path) && storage::table_present(path);
  if (!storage::is_memory_table_path(path)) {
    ZARN_ASSIGN_OR_RETURN(known, storage::table_listed(path));
  }
  if (!known) return not_found("Table '{}' does not exist", table_name);
  // A listed table without a file gets it from its registered schema first.
  ZARN_TRY(require_table(path, table_name));
  evict_table_storage(path);
  // The status is held, not returned at once, so that the eviction and the plan removal below also
  // happen after a failed change.
  Status changed = apply(path, op);
  evict_table_storage(path);
  // Plans learned over the old columns no longer apply.
  planner::discard_plan_feedback(path);
  if (!changed.ok()) return std::move(changed).error();
  return ExecutionResult::rows_affected(0);
}

}  // namespace zarn::query

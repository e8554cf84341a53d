/*
 * The public ALTER TABLE calls run their change inside change_table by way of change_columns:
 * pending rows are folded, the listeners are warned, the change is made, and after an added or
 * renamed column they hear that rows were rewritten. The two steps at the end take a table already
 * open and lock nothing themselves, so another change of the table can call them.
 */
#include "storage/api/column_changes.h"

#include "storage/catalog/schema_registry.h"
#include "storage/engine/column_rename.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/table_changes.h"
#include "storage/file/io/table_names.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

namespace {

// `apply` runs on the folded table once the listeners were told a change is
// coming; `rewritten` tells them afterwards (the columns whose text is
// indexed may be others now).
template <class Apply>
Status change_columns(const fs::path& path, Durability durability, bool rewritten, Apply&& apply) {
  Result<bool> changed = change_table<bool>(path, durability, [&](TableStorage& table) -> Result<bool> {
    ZARN_TRY(fold_pending(table));
    // This comes after the fold, so a fold that fails ends the change before this warning, and
    // ahead of `apply`, so the listeners hear of it while the old columns still stand.
    notify_rows_changing(table.file_object().path());
    ZARN_TRY(apply(table));
    if (rewritten) notify_rows_changed(table.file_object().path(), RowChangeKind::Rewritten, {});
    return true;
  });
  if (!changed.ok()) return std::move(changed).error();
  return ok_status();
}

}  // namespace

Status add_table_column(const fs::path& path, Durability durability, const std::string& name, DataType type) {
  return change_columns(path, durability, /*rewritten=*/true, [&](TableStorage& table) -> Status {
    ZARN_TRY(check_column_name(name));
    return add_column_recorded(table, name, type);
  });
}

Status remove_table_column(const fs::path& path, Durability durability, const std::string& name) {
  return change_columns(path, durability, /*rewritten=*/false,
                        [&](TableStorage& table) { return drop_column_and_save(table, name); });
}

Status rename_column(const fs::path& path, Durability durability, const std::string& old_name,
                     const std::string& new_name) {
  return change_columns(path, durability, /*rewritten=*/true, [&](TableStorage& table) -> Status {
    ZARN_TRY(check_column_name(new_name));
    return rename_column_saved(table, old_name, new_name);
  });
}

Status add_column_recorded(TableStorage& table, const std::string& name, DataType type) {
  // The registry is written last, so a column the table refused, or one whose schema could not be
  // saved, is not recorded there.
  ZARN_TRY(table.add_column(name, type));
  ZARN_TRY(save_changed_schema(table));
  // A table re-created from the registry gets the column too.
  return record_added_column(table.file_object().path(), name, type);
}

Status rename_column_saved(TableStorage& table, const std::string& old_name, const std::string& new_name) {
  ZARN_TRY(rename_table_column(table, old_name, new_name));
  return save_changed_schema(table);
}

}  // namespace zarn::storage

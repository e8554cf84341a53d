#include "storage/engine/engine_column_drop.h"

#include <mutex>

#include "storage/engine/storage_engine.h"
#include "storage/durability/change_counter.h"
#include "storage/index/index_maintenance.h"
#include "storage/file/write/column_drop.h"
#include "storage/file/delete/delete_patches.h"
#include "storage/file/write/persist.h"
#include "storage/durability/table_lock.h"
#include "storage/table/table_writes.h"
#include "storage/table/table_flush.h"
#include "storage/file/io/table_names.h"

namespace zarn::storage {

namespace {

// A table file with a footer: its rows stay in the file and only the file is
// rewritten. Pending cell updates are folded first, so that none of the
// dropped column outlives it (and lands in a later column of the same name).
Status drop_from_file(const std::filesystem::path& path, std::string_view column, Durability durability) {
  ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
  if (pending_delta_file_exists(path) || table->has_pending_writes()) ZARN_TRY(flush_delta_log(*table));
  ZARN_TRY(drop_table_column(*table, column));
  ZARN_TRY(rewrite_drop_columns(table->file_object()));
  // The object holds what the new file holds.
  table->mark_clean();
  clear_storage_caches(*table);
  return ok_status();
}

Status drop_and_save(const std::filesystem::path& path, std::string_view column, Durability durability) {
  ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_read(path, durability));
  ZARN_TRY(drop_table_column(*table, column));
  return table->save();
}

}  // namespace

Status engine_drop_column(const std::filesystem::path& path, std::string_view column, Durability durability) {
  ZARN_ASSIGN_OR_RETURN(TableFileLock file_lock, lock_table_file(path, /*exclusive=*/true));
  std::unique_lock write_lock(table_write_lock(path));
  EpochDeferralGuard scope = defer_epoch_bumps(path);
  (void)replay_pending_patches_held(path.string());
  invalidate_engine_caches(path);
  ZARN_TRY(is_current_format_file(path) ? drop_from_file(path, column, durability) : drop_and_save(path, column, durability));
  ZARN_TRY(drop_indexes_on_column(path, std::string(column)));
  // Objects opened before the drop still list the column.
  invalidate_engine_caches(path);
  mark_epoch_dirty(path);
  return ok_status();
}

Status rename_table_column(TableStorage& table, const std::string& old_name, const std::string& new_name) {
  ZARN_TRY(check_column_name(new_name));
  ZARN_TRY(table.file_object().write_rows(row_field::kSchema).schema().rename_column(old_name, new_name));
  table.rename_listed_column(old_name, new_name);
  return drop_indexes_on_column(table.file_object().path(), old_name);
}

}  // namespace zarn::storage

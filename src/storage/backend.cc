/*
 * Saves a table's pending rows, trying the row log first and rewriting through persist only when
 * the log did not take them.
 */
#include "storage/backend.h"

#include "storage/on_demand/pending_count.h"
#include "storage/on_demand/persist.h"
#include "storage/on_demand/save_flush.h"

namespace zarn::storage {

TableStorage::TableStorage(std::shared_ptr<OnDemandStorage> table) : on_demand(std::move(table)) {
  column_list.set(on_demand->schema.read()->columns);
}

Status TableStorage::save() {
  OnDemandStorage& t = *on_demand;
  ZARN_ASSIGN_OR_RETURN(bool logged, save_pending_rows_to_log(t, pending_row_count(t)));
  if (logged) {
    clear_storage_caches(*this);
  } else {
    ZARN_TRY(persist(t));
  }
  // Reached only after the log or persist succeeded, so a failed save leaves the flag standing.
  needs_save.set(false);
  return ok_status();
}

Status TableStorage::flush() { return sync_marked_files(*on_demand); }

void clear_storage_caches(TableStorage& storage) { storage.string_value_cache.write()->clear(); }

}  // namespace zarn::storage

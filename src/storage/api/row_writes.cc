/*
 * Carries out storage's part of row writes: storing new rows, changing cells, deleting a numeric
 * range and testing whether an id is live. store_rows_held takes the table's write hold itself,
 * while the other functions work on a table object passed in by the caller. Cell changes reach
 * listeners in two steps, a notice before the change and the affected ids once it has succeeded.
 * The in-place write and the range patch may answer not applicable instead of doing the work.
 */
#include "storage/api/row_writes.h"

#include <algorithm>
#include <array>

#include "storage/durability/change_counter.h"
#include "storage/engine/engine_writes.h"
#include "storage/engine/row_change_hooks.h"
#include "storage/engine/table_changes.h"
#include "storage/file/log/row_log.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/read/id_reads.h"
#include "storage/file/write/cell_overlay.h"
#include "storage/table/table_deletes.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

namespace fs = std::filesystem;

Result<std::vector<uint64_t>> store_rows_held(const fs::path& path, Durability durability,
                                              const std::function<Status()>& prepare,
                                              const std::function<Result<std::vector<ValueRow>>(TableStorage&)>& rows) {
  // Kept until return, so the table that the callback reads is still under the same hold when
  // store_rows writes.
  ZARN_ASSIGN_OR_RETURN(TableWriteHold hold, lock_table_for_write(path));
  ZARN_TRY(prepare());
  std::vector<ValueRow> stored;
  {
    ZARN_ASSIGN_OR_RETURN(SharedTable table, open_table_for_write(path, durability));
    ZARN_ASSIGN_OR_RETURN(stored, rows(*table));
  }
  // With no rows the store is skipped, but whatever prepare did remains.
  if (stored.empty()) return std::vector<uint64_t>{};
  return store_rows(path, std::move(stored), durability);
}

Status record_cell_updates(const fs::path& path, TableStorage& table, std::span<const CellUpdate> cells) {
  notify_rows_changing(path);
  record_delta_updates(table, cells);
  if (!is_memory_table(table)) ZARN_TRY(save_delta_store(table.file_object()));
  std::vector<uint64_t> ids;
  for (const CellUpdate& c : cells) ids.push_back(c.row_id);
  // unique drops only adjacent repeats, hence the sort: cells of rows 7, 3, 7 are announced as 3,
  // 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  notify_rows_changed(path, RowChangeKind::Replaced, ids);
  return ok_status();
}

FastPath<std::vector<uint64_t>> write_cells_announced(const fs::path& path, TableStorage& table,
                                                      std::span<const uint64_t> ids,
                                                      std::span<const InPlaceColumn> columns) {
  notify_rows_changing(path);
  FastPath<std::vector<uint64_t>> done = write_cells_in_place(table, ids, columns);
  // Listeners may thus hear that rows are changing without a second notice following.
  if (!done.ok()) return done;
  notify_rows_changed(path, RowChangeKind::Replaced, ids);
  return done;
}

FastPath<uint64_t> delete_range_by_patch(const fs::path& path, TableStorage& table, const std::string& column,
                                         double lo, double hi) {
  // The patch reads the file alone: no row elsewhere, no pending value of the
  // column, and no pending delete it would count again.
  const std::array<std::string, 1> columns{column};
  if (!file_holds_columns(table, columns)) return not_applicable;
  if (!delta_store_read(table.file_object())->deleted().empty()) return not_applicable;
  FastPath<uint64_t> done = stage_delete_patch(table, column, lo, hi);
  if (!done.ok()) return done;
  if (done.value() > 0) note_table_write(path);
  return done;
}

// Probed in the file's row groups where they hold it, else looked for among
// every row (which indexes them all).
bool row_is_live(TableStorage& table, uint64_t id) {
  OnDemandStorage& t = table.file_object();
  // Tested first, because a row pending deletion can still be found in the file.
  if (delta_store_read(t)->deleted().contains(id)) return false;
  auto stored = find_row_by_id(t, id);
  // Only a hit settles it; a miss, an error or not applicable falls through to id_exists.
  if (stored.applicable() && !stored.is_error() && stored.value()) return true;
  return id_exists(t, id);
}

}  // namespace zarn::storage

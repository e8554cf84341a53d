// The writes that change a TableStorage in place: appended rows, soft
// deletes, pending cell updates, dropped columns, and the folding of a
// table's pending side files into its table file. Only the last writes the
// table file; the others leave persisting to the table object's save and
// flush.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/table/table_storage.h"
#include "storage/file/write/logged_insert.h"

namespace zarn::storage {

// Appends the rows to the in-memory rows (logged first when the table keeps
// a write-ahead log) and answers their ids. Every key any row carries becomes
// a column of the object's list when it is new, typed by its first non-NULL
// value. No rows: nothing happens. `taken_first_id` as for insert_rows_wal.
Result<std::vector<uint64_t>> append_rows(TableStorage& storage, std::span<const ValueRow> rows,
                                          std::optional<uint64_t> taken_first_id = std::nullopt);

// Records the ids as soft-deleted (their pending cell updates are dropped)
// and answers how many were not already; ids not handed out yet are passed
// over. With none new nothing else happens;
// otherwise the write is counted once for the table's change counter.
uint64_t mark_rows_deleted(TableStorage& storage, std::span<const uint64_t> ids);

struct CellUpdate {
  std::string column;
  uint64_t row_id = 0;
  data::Value value;
};

// Records the new values as pending cell updates (a later update of the same
// row and column name replaces an earlier one). An in-memory table applies
// them to its rows at once. Counts one write; leaves the unsaved flag alone.
void record_delta_updates(TableStorage& storage, std::span<const CellUpdate> updates);

// Removes the column from the schema, the in-memory rows and the object's
// column list; the table file is not rewritten here. Invalid input "Cannot
// drop source vector column '{}'; quantized columns depend on it: {}"; not
// found "Column '{}' not found"; both before any change.
Status drop_table_column(TableStorage& storage, std::string_view name);

}  // namespace zarn::storage

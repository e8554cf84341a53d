// The table object's side of its pending cell updates and deletes (the
// DeltaStore): overlaying them on the rows held in memory, recording
// deletes, and writing or clearing the store's file.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Writes a pending value into row r of decoded column data when the column
// holds its kind as it is (Bool, Int64, Float64, String); answers whether it
// did. NULL writes no value (the caller sets the null bit) and answers true.
bool write_cell_value(ColumnData& column, uint64_t r, const data::Value& v);

// Marks the in-memory rows whose ids the store deletes and writes its
// pending values into `columns` and `null_bitmaps`. Updates naming unknown
// rows or columns are skipped; those of held rows whose values the column
// data does not take as they are (vectors, dates, timestamps, binaries,
// narrower numbers) are answered, for the caller to keep pending. With
// `newly_deleted`, the count of rows whose delete mark this call set: a
// caller that then drops the store's deletes takes them off the live count.
DeltaStore::Updates apply_delta_store(OnDemandStorage& t, uint64_t* newly_deleted = nullptr);

// Whether the id names an existing row: answered from the id counter, the
// pending deletes and the stored row groups, falling back to the full
// lookup when rows wait outside the row groups.
Result<bool> id_exists_fast(OnDemandStorage& t, uint64_t id);

// Records the delete of an existing row in the store (its pending updates
// are dropped) and counts the change of the table. False, changing nothing,
// when the id does not exist.
Result<bool> delete_in_delta_store(OnDemandStorage& t, uint64_t id);

// Writes the store when it is dirty (synced unless durability is "fast").
// In-memory tables write nothing.
Status save_delta_store(OnDemandStorage& t);

// Empties the store and removes its file.
Status clear_delta_store(OnDemandStorage& t);

// After the rows took the store's deletes and updates: empties the store but
// for `kept`, the updates the rows did not take (apply_delta_store's answer),
// which stay pending and are written; with none kept, clear_delta_store.
Status keep_untaken_updates(OnDemandStorage& t, const DeltaStore::Updates& kept);

}  // namespace zarn::storage

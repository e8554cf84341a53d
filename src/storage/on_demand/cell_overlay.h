// The table object's side of its pending cell updates and deletes (the
// DeltaStore): overlaying them on the rows held in memory, recording
// deletes, and writing or clearing the store's file.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "storage/on_demand/storage_core.h"

namespace zarn::storage {

// Marks the in-memory rows whose ids the store deletes and writes its
// pending values into `columns` and `null_bitmaps`. Updates naming unknown
// rows or columns, and values whose kind does not match the column data,
// are skipped.
void apply_delta_store(OnDemandStorage& t);

// Writes the store when it is dirty (synced unless durability is "fast").
// In-memory tables write nothing.
Status save_delta_store(OnDemandStorage& t);

// Empties the store and removes its file.
Status clear_delta_store(OnDemandStorage& t);

}  // namespace zarn::storage

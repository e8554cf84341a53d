// The write locks of every part of the rows a table file object holds in
// memory (schema, ids, columns, null bitmaps, deleted flags, id-to-row map),
// taken together in the object's lock order and released together, so that
// a reader taking its read locks in that order sees them agree.
#pragma once

#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

struct RowWriteLocks {
  explicit RowWriteLocks(OnDemandStorage& t)
      : schema(t.schema.write()),
        ids(t.ids.write()),
        columns(t.columns.write()),
        null_bitmaps(t.null_bitmaps.write()),
        deleted(t.deleted.write()),
        id_to_row(t.id_to_row.write()) {}

  // Declared in the lock order: members are initialised in this order.
  RwLocked<TableSchema>::WriteGuard schema;
  RwLocked<std::vector<uint64_t>>::WriteGuard ids;
  RwLocked<std::vector<ColumnData>>::WriteGuard columns;
  RwLocked<std::vector<std::vector<uint8_t>>>::WriteGuard null_bitmaps;
  RwLocked<std::vector<uint8_t>>::WriteGuard deleted;
  RwLocked<std::optional<std::unordered_map<uint64_t, uint64_t>>>::WriteGuard id_to_row;
};

}  // namespace zarn::storage

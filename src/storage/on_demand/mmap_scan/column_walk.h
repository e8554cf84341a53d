// One column of the stored rows, walked row group by row group for the
// single-column filter scans: groups that a zone map rules out are passed
// over unread, every other group's chunk is decoded and handed to the scan
// with what it needs to tell live, non-NULL rows apart.
#pragma once

#include <cstdint>
#include <functional>

#include "common/result.h"
#include "storage/on_demand/header.h"
#include "storage/on_demand/storage_core.h"
#include "storage/on_demand/types.h"

namespace zarn::storage {

// The column's rows of one row group.
struct ColumnGroup {
  uint64_t first_position = 0;  // sum of the row counts of the groups before it
  uint64_t rows = 0;            // rows to test: the group's, cut to the decoded values
  const ColumnData* values = nullptr;
  Bytes deletion_vector;  // empty when the group has no deleted rows
  Bytes null_bitmap;

  // Not deleted and not NULL.
  bool live(uint64_t row) const {
    return !((row / 8 < deletion_vector.size() && ((deletion_vector[row / 8] >> (row % 8)) & 1)) ||
             (row / 8 < null_bitmap.size() && ((null_bitmap[row / 8] >> (row % 8)) & 1)));
  }
};

// True when a group whose zone-map entry for the column is `entry` cannot
// hold a match.
using ZonePrune = std::function<bool(const ZoneMapEntry& entry)>;

// Visits, in directory order, the row groups of `footer` that hold rows and
// the column, that `prune` (when given) does not rule out; `visit` answers
// false to stop the walk. Groups written before the column existed hold only
// NULLs and are passed over. Holds the table's file lock shared and its map
// lock exclusively throughout; no open file is the not-connected error
// `not_open`. Errors: "RG extends past EOF", "RG IDs truncated", "RG deletion
// vector truncated", decompression and decoder errors.
Status walk_column_groups(OnDemandStorage& t, const V4Footer& footer, size_t column, std::string_view not_open,
                          const ZonePrune& prune, const std::function<bool(const ColumnGroup&)>& visit);

}  // namespace zarn::storage

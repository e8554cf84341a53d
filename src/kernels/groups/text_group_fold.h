// GROUP BY one text column of a table file with any number of keys: groups
// keyed by the texts' bytes (never by a hash alone), NULL a group of its
// own. Row groups are grouped and folded in parallel, each against its own
// keys (a row group whose keys are mostly distinct hands its rows on
// ungrouped); their groups are then merged in file order, split by hash into
// parts merged in parallel, so that every group's totals and first row are
// those of a serial fold. Without float sums the row groups are taken a
// batch at a time, folded and merged, so that the batch's arrays serve the
// next. Float sums wanted are added in a last pass in row order, so that
// they equal a serial sum bit for bit.
//
// Deleted rows (deletion vectors) never count; NULL cells never add the
// value stored under them; a NaN is greater than every number; of equal
// minima or maxima the earlier row's value is kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/group_codes_fold.h"
#include "storage/api/scan_kernels.h"

namespace zarn::storage {

struct TextGroupFoldRequest {
  std::string key;                  // a String column
  std::vector<std::string> values;  // Int64 or Float64 columns
  std::vector<bool> float_sums;     // per value column: its float sum is wanted
  // Each stored row's slot is wanted too (TextGroupFold::row_slots), so
  // that later statements can count the groups without hashing a text.
  bool row_slots = false;
};

struct TextGroupFold {
  // Slot s is the group of keys[s]; the NULL group's key is empty.
  std::vector<std::string> keys;
  std::optional<uint64_t> null_slot;
  GroupCodeFold fold;  // only groups with live rows
  // When asked for: per stored row (row-group order, deleted rows
  // included), its group's slot; a deleted row's is any slot. Left empty
  // when the groups are more than WideCodes::kMaxCodes.
  WideCodes row_slots;
};

// Not applicable: no version-4 file, a key column the file lacks or that is
// not text, a value column that is not Int64 or Float64. Invalid data: a
// block past the map's end, a damaged body or chunk, a chunk shorter than
// its group.
FastPath<TextGroupFold> fold_text_groups(OnDemandStorage& t, const TextGroupFoldRequest& request);

}  // namespace zarn::storage

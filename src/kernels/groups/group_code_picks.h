// The totals of a few chosen codes of a key column's group codes, without
// folding the others: the rows of the chosen codes are found in the held
// codes (up to 16 picked codes compared 16 codes at a time in lanes where
// the processor has them, more through a table indexed by the code), and
// only their cells of the value columns are read (bit-packed and plain
// chunks at those rows alone). Row groups are searched and folded in
// parallel, each into totals per picked code that join in row-group order,
// so that the earlier row's extreme of a tie is a serial fold's; float
// sums alone list their cells, added after in row order, bit for bit a
// serial fold's. Meant for a few codes of many (an ORDER BY of the key
// under a LIMIT, a text key's equality or prefix): the cost is one pass
// over the codes and a small share of each value column.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/group_codes_fold.h"

namespace zarn::storage {

// The fold of `request` (one key held in `request.first`, value columns,
// float sums and extremes as wanted; no second key, filter, counted range,
// WHERE, held or filled codes) over the rows whose code is in `picked`:
// every other slot keeps no rows. Deleted rows never count. `as_one`: the
// picked codes' rows fold together into the one slot of a one-slot fold
// (its float sums and extremes those of their rows in row order).
//
// Not applicable: a request of another shape, no version-4 file, codes
// that do not cover the file's stored rows, a value column the file lacks
// or that is not Int64 or Float64, a picked code outside the codes. Invalid
// data: a block past the map's end, a damaged body or chunk.
FastPath<GroupCodeFold> fold_picked_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request,
                                          std::span<const uint16_t> picked, bool as_one = false);

}  // namespace zarn::storage

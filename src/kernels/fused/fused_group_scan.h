// A filtered GROUP BY over group codes in one pass over the mapped row
// groups: per 64 rows the WHERE's leaves are tested on the stored codes
// (packed_predicates.h) into a selection word, and only the selected rows'
// group codes and aggregate values are read and folded, in the same loop.
// Row groups that zone maps rule out are not opened. Groups are folded in
// parallel, each worker over a run of consecutive groups into arrays of its
// own, merged in row order; the float sums a statement wants are kept per
// run as the selected values in row order, listed by lanes of slots, and
// the lanes add them side by side, each slot's values in row order run
// after run, so that they equal a serial fold's bit for bit.
//
// The answer is the one fold_group_codes (group_codes_fold.h) gives for the
// same request; a separate integer range is not taken.
#pragma once

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/fused/packed_predicates.h"
#include "kernels/groups/group_codes_fold.h"

namespace zarn::storage {

// `where`, when given, is the WHERE in place of the request's. Not
// applicable: no WHERE (or both), an integer range asked for, a counted
// range over a column that is not Int64, no version-4 file, codes that do not cover the file's rows, a value
// column the file lacks or that is not Int64 or Float64, a WHERE the row
// tests do not compile, a chunk form or bit width the kernels do not
// cover, more than 262,144 slots (65,536 with a float sum). Invalid data:
// a block past the map's end, a damaged body, bitmap or chunk, a chunk
// shorter than its group.
FastPath<GroupCodeFold> fused_fold_group_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request,
                                               const FusedWhere* where = nullptr);

}  // namespace zarn::storage

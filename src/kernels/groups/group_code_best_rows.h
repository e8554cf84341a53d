// Per code of a key column's group codes over its table file: the first
// live row holding the greatest (or least) value of one Int64 column, and
// the first live row where that column is NULL. What a DISTINCT ON of the
// key ordered by that column keeps, found without sorting: the caller hands
// these few rows to the sort, which settles NULLs and the key's order as it
// always does. Row groups are walked in parallel, each into arrays of its
// own, merged in row order so that of equal values the earlier row wins.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/scan_kernels.h"

namespace zarn::storage {

struct BestRowsPerCode {
  std::vector<uint64_t> best;        // per code: the row of its best value; UINT64_MAX for none
  std::vector<uint64_t> first_null;  // per code: its first row with a NULL; UINT64_MAX for none
};

// Positions count the stored rows (deleted ones included, never chosen).
// Not applicable: no version-4 file, codes that do not cover the file's
// stored rows, no code or more than 65,536, a column the file lacks or that
// is not stored as 64-bit integers. Invalid data: a block past the map's
// end, a damaged body or chunk.
FastPath<BestRowsPerCode> best_rows_per_code(OnDemandStorage& t, const GroupCodes& codes, uint32_t code_count,
                                             const std::string& column, bool greatest);

}  // namespace zarn::storage

// COUNT, SUM, MIN and MAX of the rows a WHERE keeps, folded straight from
// the mapped row groups: the groups' zone maps rule whole groups out, the
// WHERE becomes one bitmap per group (see row_masks.h), and the value
// columns are read where they lie (plain and bit-packed integers, plain and
// dictionary floats) without building a batch. Groups are folded in
// parallel; their partials are joined in file order, so that every total
// equals the one a pass over the rows in table order gives: integer sums
// in 128 bits, float sums added in row order, the first of equal extremes
// kept.
//
// Only rows of the file are seen: the caller answers only for a table whose
// every live row lies in its row groups, with nothing pending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

// A column the fold reads: its non-NULL kept rows are counted, and, with
// `numbers` (integer, timestamp, date, float and Bool columns), summed and
// their extremes taken, each value as the general read shows it (a date's
// low 32 bits, a Bool as 0 or 1).
struct FoldColumnRequest {
  std::string name;
  bool numbers = false;
  bool extremes = true;  // false: with `numbers`, only the sum (extremes left unset)
};

struct FoldRequest {
  const ScanFilter* where = nullptr;  // none: every live row
  std::vector<FoldColumnRequest> columns;
  // Each counts the kept rows for which it holds.
  std::vector<const ScanFilter*> indicators;
};

struct ColumnTotals {
  uint64_t count = 0;  // kept rows whose cell is not NULL
  StorageTypeCode code = 0;  // the column's stored kind
  bool is_float = false;
  // UInt64: int_sum adds the values unsigned, and int_min and int_max hold
  // the 64 bits of the unsigned extremes.
  __int128 int_sum = 0;
  double float_sum = 0.0;
  // Meaningful when count > 0. Float extremes order NaN above every number.
  int64_t int_min = 0, int_max = 0;
  double float_min = 0.0, float_max = 0.0;
};

struct FoldTotals {
  uint64_t rows = 0;  // kept rows
  std::vector<ColumnTotals> columns;
  std::vector<uint64_t> indicators;
};

// Not applicable: no version-4 file or no open file; a column the schema
// lacks, a `numbers` column of another kind; a filter that does
// not compile exactly. Errors: "RG extends past EOF" and every other error
// of a damaged block or chunk (never rows skipped).
FastPath<FoldTotals> fold_mapped_rows(OnDemandStorage& t, const FoldRequest& request);

}  // namespace zarn::storage

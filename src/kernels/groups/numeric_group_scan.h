// GROUP BY one integer key (the column itself, its remainder by a positive
// constant, or its quotient by another integer column) with COUNT, SUM,
// AVG, MIN and MAX of number columns, read straight from the row groups of
// the mapped table file: each row group decoded and folded on the
// data-parallel pool, the partial groups merged in file order (a row group
// whose keys are mostly distinct hands its rows to the merge ungrouped).
//
// Groups are key values (a NULL key is a group of its own) and come out in
// the order of their first row in the file, as a fold of the rows in file
// order numbers them. A NULL value never counts and the number stored under
// it is never read. Integer sums are exact (128 bits), integer extremes stay
// integers, and float sums are added in row order, so that every total is
// the one a serial fold of the file's rows gives.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/group_totals.h"
#include "storage/api/merged_reads.h"

namespace zarn::storage {

struct NumericGroupKey {
  std::string column;  // an integer, timestamp or date column
  int64_t modulus = 0;  // > 0: the key is column % modulus (truncating, sign of the value)
  // Not empty: the key is column / divisor, the integer quotient truncated
  // toward zero, NULL when either is NULL (both integer columns).
  std::string divisor;
  // Not empty (strictly increasing): the key is the bucket of the value,
  // the number of bounds at or below it (0 below the first, the count of
  // bounds from the last on), and a NULL value is in the last bucket, as
  // the ELSE of a CASE of `<` comparisons takes it (an integer column).
  std::vector<int64_t> bounds;
  // Not empty: the key is relabel[value - relabel_base] for a value inside
  // the table, else -1: the caller's numbers (at least 0) for the values it
  // maps, such as a dimension's keys to their labels, and -1 for the others,
  // which make one group of their own. A NULL value is still the NULL group (a 64-bit
  // integer column, no remainder, divisor or bounds).
  std::vector<int64_t> relabel;
  int64_t relabel_base = 0;
  // With relabel: the float sums of the -1 group are not wanted (a caller
  // that drops it); they may be left unset.
  bool unmapped_unsummed = false;
  // > 0: only the groups of the `least` least non-NULL keys and the NULL
  // group are wanted (an ORDER BY of the key under a LIMIT); a scan of a
  // plain key (no remainder, divisor, bounds or relabelling) may leave some
  // of the other groups out.
  uint64_t least = 0;
  // The run-by-run fold of keys in file order may answer (see below).
  bool runs = false;
};

// A value column the aggregates read.
struct NumericGroupValue {
  std::string column;
  bool read_values = true;  // false: only its non-NULL rows are counted
  bool summed = false;      // its float sum is wanted
  bool extremes = false;    // its MIN or MAX is wanted (else those totals stay unset)
};

// Rows pass when an integer column's value lies in [low, high]; a NULL
// never passes.
struct NumericRowRange {
  std::string column;
  int64_t low = INT64_MIN, high = INT64_MAX;
};

// The totals of one value column in one group.
using NumericGroupTotals = GroupTotals;

struct NumericGroups {
  // Per group, in order of first appearance.
  std::vector<int64_t> keys;        // unused for the NULL group
  std::vector<uint8_t> key_null;    // 1: the NULL group
  // The key's columns at the group's first row (the divisor's only for a
  // quotient key), each maybe NULL.
  std::vector<int64_t> first_key_value, first_divisor_value;
  std::vector<uint8_t> first_key_null, first_divisor_null;
  std::vector<uint64_t> rows;       // COUNT(*)
  std::vector<NumericGroupTotals> totals;  // group * values + value
  // Per value column: stored as floats (else as 64-bit integers).
  std::vector<uint8_t> float_values;
  StorageTypeCode key_code = 0;  // the key column's stored type

  size_t size() const { return rows.size(); }
};

// Not applicable unless every live row of the table lies in its file's row
// groups (no rows held in memory or in the row log, no pending deletes or
// cell updates, no deleted row in a row group), the key column holds 64-bit
// integers (not UInt64) and every value column whose values are read holds
// integers or floats. Errors: the not-connected "File not open for numeric
// GROUP BY"; "RG extends past EOF" and the other errors of damaged blocks,
// bitmaps and chunks (invalid data: a damaged group is never passed over).
//
// A quotient key with a zero divisor, or the one quotient beyond 64 bits,
// is not applicable too: the general road fails on it.
//
// Only rows inside every range of `where` count (row groups whose zone maps
// rule a range out are not read); a range's column must hold integers.
// Rows must pass `row_filter` too, a WHERE that answers as the evaluator
// would, compiled into exact row bitmaps (not applicable when it does not
// compile), its zone maps ruling groups out.
//
// `charge` is told the number of groups each time it grew, and its error
// (a memory budget passed) ends the scan with that error.
//
// `keep`, when given, is asked of each finished group after the first (its
// COUNT(*), its totals, one per value column, and per value column 1 when
// it is stored as floats, as in NumericGroups): the groups it refuses are
// left out of the answer, the others keep their order. The first group is
// kept whatever it says, so that an answer always holds a group.
//
// With `key.runs`, a plain key whose rows lie in runs of one key through
// the file (its values never fall in file order, no NULL key), under no
// WHERE, is folded run by run, row groups side by side with no merge of
// partial groups; the answer is the one the general fold gives.
using GroupCountCharge = std::function<Status(uint64_t groups)>;
using GroupKeep =
    std::function<bool(uint64_t rows, std::span<const GroupTotals> totals, std::span<const uint8_t> float_values)>;
FastPath<NumericGroups> numeric_group_scan(TableStorage& table, const NumericGroupKey& key,
                                           std::span<const NumericGroupValue> values,
                                           const GroupCountCharge& charge = {},
                                           std::span<const NumericRowRange> where = {},
                                           const ScanFilter* row_filter = nullptr, const GroupKeep& keep = {});


}  // namespace zarn::storage

// GROUP BY the bucket a list of rising bounds puts an integer column's value
// in (a NULL value in the last bucket), over every row of the mapped table
// file: a few large groups. Row groups are folded in row order by whichever
// worker is free, each writing its rows' bucket numbers, its totals per
// bucket and, per summed float column, its values listed bucket by bucket;
// one lane per bucket and summed column adds those lists row group after
// row group while later ones fold (run_lane_pipeline), so that each
// bucket's float sum is one chain of adds in row order started at the first
// row group, not after a batch of them, and equals a serial fold's bit for
// bit. Counts, exact integer sums and the extremes are merged row group
// after row group in row order (add_later).
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/numeric_group_scan.h"

namespace zarn::storage {

// Bounds at most this many: buckets beyond the lanes a pipeline runs well
// are left to the general numeric scan.
inline constexpr size_t kMostBucketBounds = 31;

// A value column the aggregates read, at its place in the file's schema.
struct BucketValue {
  size_t position = 0;
  StorageTypeCode code = 0;
  bool read_values = true;  // false: only its non-NULL rows are counted
  bool is_float = false;    // read as floats (else as 64-bit integers)
  bool summed = false;      // its float sum is wanted
  bool extremes = false;    // its MIN or MAX is wanted
};

struct BucketScan {
  size_t key_position = 0;  // an integer column holding 64-bit values
  StorageTypeCode key_code = 0;
  std::span<const int64_t> bounds;  // strictly increasing; bucket = bounds at or below the value
  std::span<const BucketValue> values;
};

// The groups as numeric_group_scan gives them for the key's bounds: one per
// bucket holding rows, keyed by its number, in order of first row, the key
// column's value at that row beside it. The caller has checked that every
// live row lies in the file's row groups; rows deleted there (the deletion
// vectors) count nowhere.
//
// Not applicable: no bounds or more than kMostBucketBounds, a read value
// column that is neither Int64 nor Float64. Errors: the not-connected "File
// not open for numeric GROUP BY", those of damaged blocks and chunks
// (invalid data), a cancelled statement, and `charge`'s.
FastPath<NumericGroups> bucket_group_scan(OnDemandStorage& t, const FileFooter& footer, const BucketScan& scan,
                                          const GroupCountCharge& charge);

}  // namespace zarn::storage

// The first rows of each partition of a table file under ORDER BY keys,
// found by reading only the partition and key columns from the mapped row
// groups: each group keeps, per partition, its best rows on its own worker,
// and the groups' picks are merged. Only the positions (and ids) of the
// rows kept come back; the caller reads those rows whole.
//
// Rows share a partition when their partition values are equal; NULL is a
// partition of its own. Within a partition rows are ranked as the window
// sort ranks them (see TopkKey: NULLs where each key puts them, NaN after
// every number, -0.0 equal to 0.0), rows equal on every key in row
// position order, so the rows chosen never depend on how the groups were
// split between workers.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"
#include "kernels/topk/mapped_topk.h"
#include "kernels/topk/topk_order.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

// Above these the picks would hold about as much as the rows themselves:
// at most kMaxPartitionTopkRows per partition, and partitions times rows
// per partition at most kMaxPartitionTopkPicks.
inline constexpr uint64_t kMaxPartitionTopkRows = 4096;
inline constexpr uint64_t kMaxPartitionTopkPicks = uint64_t{1} << 17;

// The first `per_partition` live stored rows of each partition of the Int64
// column `partition`, under `keys` (Integer keys over Int64 columns, Real
// keys over Float64 columns; `names[i]` names the column of `keys[i]`),
// ascending by row position. With `filter` (over Int64 and Float64 columns
// only) only the rows it selects count, evaluated as the filtered reads
// evaluate it. Rows held in memory, in the row log or behind pending cell
// updates are not seen: the caller makes sure there are none.
// Not applicable: no open version-4 file, no key or more than kMaxTopkKeys,
// a column the file lacks or of another stored kind, `per_partition` zero or
// above kMaxPartitionTopkRows, more partitions than kMaxPartitionTopkPicks
// / `per_partition`, a filter the filtered reads cannot evaluate
// over the columns. Errors: the block readers' invalid data.
FastPath<TopkRows> mapped_partition_topk_rows(OnDemandStorage& t, const std::string& partition,
                                              std::span<const std::string> names, std::span<const TopkKey> keys,
                                              uint64_t per_partition, const ScanFilter* filter = nullptr);

}  // namespace zarn::storage

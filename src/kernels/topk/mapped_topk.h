// The first rows of a table file under ORDER BY keys, found by reading only
// the key columns from the mapped row groups: the groups are scanned in
// parallel, each keeping its own bounded selection, and the selections are
// merged. Only the positions of the rows kept come back; the caller reads
// those rows whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "kernels/topk/topk_order.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

// The rows a top-k read chose, ascending by row position (see
// mapped_view.h), with the id each carries.
struct TopkRows {
  std::vector<uint64_t> positions;
  std::vector<uint64_t> ids;
};

// The first `budget` live stored rows under `keys` (see TopkSelector).
// `names[i]` is the column of `keys[i]` (its `column` is filled from the
// file's schema). With `filter` (over Int64 and Float64 columns only), only
// the rows it selects are ranked: it is evaluated over each group's filter
// columns as the filtered reads evaluate it (exactly). Rows held in memory, in the row log or behind pending cell
// updates are not seen: the caller makes sure there are none.
// Not applicable: no open version-4 file, more keys than kMaxTopkKeys, a key
// column the file lacks or a group written before it existed, a chunk that
// decodes to another kind than its key reads, a filter naming another kind
// of column or one the filtered reads cannot evaluate over the columns. Errors: the block readers' invalid data
// ("RG extends past EOF", "RG IDs truncated", decoder errors).
FastPath<TopkRows> mapped_topk_rows(OnDemandStorage& t, std::span<const std::string> names,
                                    std::span<const TopkKey> keys, uint64_t budget,
                                    const ScanFilter* filter = nullptr);

// The schema positions of the columns a filter names, each once; none when
// one is missing or holds neither Int64 nor Float64 values.
std::optional<std::vector<size_t>> numeric_filter_columns(const FileFooter& footer, const ScanFilter& filter);

// The rows of one row group `filter` selects, ascending, evaluated over its
// `filter_columns` (from numeric_filter_columns) as the filtered reads
// evaluate it; none when it cannot be evaluated over them (a group written
// before a column existed, a leaf the filtered reads do not answer).
// Errors: the decoders' invalid data.
Result<std::optional<std::vector<uint32_t>>> filter_group_rows(const ChunkSource& source, const RowGroupTask& task,
                                                               const GroupBody& body, const ScanFilter& filter,
                                                               std::span<const size_t> filter_columns);

// The ids of the stored rows at `positions` (ascending, each in one of the
// source's groups; the source is held), read from their groups' id
// sections. Errors: the block readers' invalid data.
Result<std::vector<uint64_t>> stored_ids_at(const ChunkSource& source, std::span<const uint64_t> positions);

}  // namespace zarn::storage

// LIKE and NOT LIKE filters of one text column (plain or dictionary chunks)
// answered straight from the mapped row groups: a dictionary chunk tests
// each entry once and then the rows' codes, a plain chunk tests each row's
// bytes where they lie, groups in parallel. Only live, non-NULL stored rows
// are selected (NOT LIKE never selects a NULL). Rows held in memory or in
// the pending-row log and pending cell updates are not seen: callers use
// these only while the file holds every row as reads see it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "data/like_pattern.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// The group filter of rows whose text matches (or, `negated`, does not
// match) the pattern, over a column of type `code`; none when the column
// holds no texts. No zone-map pruning: text entries bound lengths only.
std::optional<GroupFilter> like_group_filter(StorageTypeCode code, std::shared_ptr<const data::LikePattern> pattern,
                                             bool negated);

// Ascending row positions of the selected rows, the first `limit` of them.
// Not applicable: no version-4 footer, an unknown column or one that holds
// no texts. Errors: not connected "File not open for LIKE scan"; invalid
// data for a block past the end of the file or a damaged chunk.
FastPath<std::vector<uint64_t>> mmap_like_scan(OnDemandStorage& t, std::string_view column,
                                               std::shared_ptr<const data::LikePattern> pattern, bool negated,
                                               std::optional<uint64_t> limit);

// How many rows mmap_like_scan selects without a limit.
FastPath<uint64_t> mmap_like_count(OnDemandStorage& t, std::string_view column,
                                   std::shared_ptr<const data::LikePattern> pattern, bool negated);

}  // namespace zarn::storage

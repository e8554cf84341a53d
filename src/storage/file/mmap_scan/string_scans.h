// String equality and IN filters of one string column (plain or dictionary
// encoded) answered straight from the mapped row groups, as ascending row
// positions of live, non-NULL stored rows; matching is byte-exact. Rows held
// in memory or in the pending-row log and pending cell updates are not seen.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Rows equal to `value`, at most `limit`, the first in file order. Not
// applicable: no version-4 footer or an unknown column. Errors: invalid
// input "column '{}' is not a string column"; not connected "File not open
// for string scan".
FastPath<std::vector<uint64_t>> mmap_string_eq_scan(OnDemandStorage& t, std::string_view column,
                                                    std::string_view value, std::optional<uint64_t> limit);

// Rows equal to one of `values` (repeats change nothing), at most `limit`.
// No values: no rows, the table untouched; one value: the equality scan.
// Otherwise not applicable also for a column that holds no strings. Error:
// not connected "File not open for string IN scan".
FastPath<std::vector<uint64_t>> mmap_string_in_scan(OnDemandStorage& t, std::string_view column,
                                                    std::span<const std::string> values,
                                                    std::optional<uint64_t> limit);

// How many rows mmap_string_in_scan finds without a limit.
FastPath<uint64_t> mmap_string_in_count(OnDemandStorage& t, std::string_view column,
                                        std::span<const std::string> values);

// The group filter of rows equal to one of `values` over a column of type
// `code`, for callers that walk the groups themselves; none when the column
// holds no strings. The filter keeps its own copy of the values.
std::optional<GroupFilter> string_group_filter(StorageTypeCode code, std::span<const std::string_view> values);

}  // namespace zarn::storage

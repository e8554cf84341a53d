// Filters of one numeric column answered straight from the mapped row
// groups, as ascending row positions of live, non-NULL stored rows. Rows
// held in memory or in the pending-row log and pending cell updates are not
// seen. Not applicable: no version-4 footer, a column the schema lacks, or a
// column kind the scan cannot compare.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// Rows whose value lies in [lo, hi]. Integer columns (Timestamp and Date
// included) match exactly the integers in the interval, whatever its
// fractions (ceiling of lo, floor of hi), values compared as the signed
// integers every read returns; float columns compare the doubles; a Bool column reads as 0 and
// 1 with each bound replaced by 1 when above 0.5, else 0. A NaN bound or a
// NaN value never matches. At most `limit` positions, the first in file
// order. Error: not connected "File not open for range scan".
FastPath<std::vector<uint64_t>> mmap_range_scan(OnDemandStorage& t, std::string_view column,
                                                std::optional<uint64_t> limit, double lo, double hi);

// Rows whose value is one of `values`: integer columns by value, float
// columns when the value is integral and
// equals one of them exactly. An empty list answers no rows without looking
// at the table. Error: not connected "File not open for IN scan".
FastPath<std::vector<uint64_t>> mmap_in_scan(OnDemandStorage& t, std::string_view column,
                                             std::span<const int64_t> values, std::optional<uint64_t> limit);

// The group filters of the two scans over a column of type `code`, for
// callers that walk the groups themselves; none for a kind the scan does not
// compare. The IN filter keeps its own copy of the values.
std::optional<GroupFilter> range_group_filter(StorageTypeCode code, double lo, double hi);
std::optional<GroupFilter> in_group_filter(StorageTypeCode code, std::span<const int64_t> values);
// Rows of an integer column in [low, high], compared as integers whatever
// their magnitude; none for a column of another kind.
std::optional<GroupFilter> integer_range_group_filter(StorageTypeCode code, int64_t low, int64_t high);
// Rows of an integer column outside [low, high] (every row when low > high);
// none for a column of another kind.
std::optional<GroupFilter> integer_outside_group_filter(StorageTypeCode code, int64_t low, int64_t high);
// Rows of a float column outside [lo, hi], NaN among them; none for a column
// of another kind.
std::optional<GroupFilter> float_outside_group_filter(StorageTypeCode code, double lo, double hi);

}  // namespace zarn::storage

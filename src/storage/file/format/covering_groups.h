// The row groups that may hold a given `_id`. Groups are written with
// ascending, disjoint id ranges, but a table file is not bound to that: a
// group appended later can repeat an id whose older copy is deleted, so a
// read by id looks at every group whose range covers the id, the latest
// group first, and the latest live copy is the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "storage/file/format/header.h"

namespace zarn::storage {

// Directory indexes of the groups with rows whose [first_id, last_id]
// covers the id, latest in the directory first.
std::vector<size_t> groups_covering_id(std::span<const RowGroupMeta> groups, uint64_t id);

// Whether the groups with rows have ascending, disjoint id ranges (each
// starts past the end of the one before), as readers that place an id by a
// binary search over the ranges need.
bool id_ranges_ascending(std::span<const RowGroupMeta> groups);

}  // namespace zarn::storage

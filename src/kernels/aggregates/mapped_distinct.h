// COUNT(DISTINCT column) of the rows a WHERE keeps, from the mapped row
// groups: the WHERE as one bitmap per group (see row_masks.h), groups read
// in parallel. Integers are marked in presence bitmaps when the kept values
// span a small range, else shared out by hash into partitions counted
// apart; texts are compared as their bytes (never by a digest), from
// the group's dictionary entries the kept rows use or from the rows' own
// bytes.
//
// Only rows of the file are seen: the caller answers only for a table whose
// every live row lies in its row groups, with nothing pending.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage {

// Not applicable: no version-4 file or no open file; a column that is not
// of an integer kind, a Bool, a timestamp, a date or text; a filter that does not
// compile exactly; a text that is not valid UTF-8 (the reads differ on what
// such a cell shows). Errors: those of a damaged block or chunk (never rows
// skipped).
FastPath<uint64_t> count_distinct_mapped(OnDemandStorage& t, const ScanFilter* where, const std::string& column);

}  // namespace zarn::storage

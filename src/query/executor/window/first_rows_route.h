// The first row of each partition, read from the table file's row groups
// without reading rows: SELECT k, v, ROW_NUMBER() OVER (PARTITION BY k
// ORDER BY v [DESC]) AS rn FROM t under the bound rn <= 1 (an outer WHERE
// rn = 1 hands it down). A partition's first row in that order shows k, the
// smallest (largest) v or NULL (NULLs come last ascending, first
// descending; NaN above every number) and 1: one grouping scan with MIN or
// MAX per key gives every such row.
//
// Rows come one per partition in the order of the partitions' first rows
// in the table. Not applicable unless the table file holds every live row
// (nothing pending, no deleted row), k is a 64-bit integer column and v a
// 64-bit integer or float column, and the statement is exactly that shape
// (the select list naming k, v and the one ROW_NUMBER in any order, no
// WHERE, grouping, DISTINCT, ORDER BY, LIMIT or OFFSET).
#pragma once

#include "common/result.h"
#include "query/executor/routes/route.h"

namespace zarn::query {

bool numbered_first_rows(const RouteInput& in);

FastPath<RouteAnswer> first_row_per_partition(RouteInput& in);

}  // namespace zarn::query

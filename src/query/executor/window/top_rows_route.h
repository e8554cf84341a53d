// The first rows of each partition under a ROW_NUMBER bound, chosen from the
// table file's row groups: SELECT ..., ROW_NUMBER() OVER (PARTITION BY k
// ORDER BY a [, b ...]) AS rn FROM t under the bound rn <= n (an outer
// WHERE rn = 1 or rn <= n hands it down). Only k and the order columns are
// read to choose each partition's first n rows; those rows are read whole
// by id and handed, in table order, to the window stage, which numbers them
// as it would have numbered them among all the rows (their order inside a
// partition and their ties fall as they would: a row's partition peers
// before it are all chosen too).
//
// Not applicable unless the table file holds every live row (nothing
// pending, no deleted row), k is a 64-bit integer column, the order columns
// (up to four, any direction, NULLS FIRST or LAST) are 64-bit integer or
// float columns, every window item is that same ROW_NUMBER (unwrapped, no
// frame), a WHERE is one the filtered reads answer exactly over 64-bit
// integer and float columns, and the statement has no grouping, DISTINCT
// or join.
#pragma once

#include "common/result.h"
#include "query/executor/routes/route.h"

namespace zarn::query {

bool numbered_top_rows(const RouteInput& in);

FastPath<RouteAnswer> top_rows_per_partition(RouteInput& in);

}  // namespace zarn::query

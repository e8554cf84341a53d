// A WHERE that pins the row id (`_id = 42`, alone or as a conjunct of an
// AND chain) answered by reading that one row instead of scanning the
// table. Route "id_point_lookup", family "point".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// The live row carrying the id (none when there is no such row), as the
// filtered reads shape rows, for the general road: the WHERE stays on the
// statement and is applied to that row, then ORDER BY, OFFSET, LIMIT,
// aggregation and the select list as for any source. Not applicable for
// another WHERE and for a table holding vectors, JSON, blobs or arrays
// (reads by id hand those back otherwise than the merged read).
FastPath<RouteAnswer> id_point_lookup(RouteInput& input);

}  // namespace zarn::query

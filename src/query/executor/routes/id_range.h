// A WHERE that bounds the row id (`_id BETWEEN a AND b`, `_id >= a`, ...,
// alone or as conjuncts of an AND chain) answered by reading only the row
// groups whose first-to-last id span meets the bounds, as the file's
// directory records them. Route "id_range_read", family "point".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// The rows of the row groups that may hold an id within the bounds, as the
// filtered reads shape rows, for the general road: the WHERE stays on the
// statement and is applied to those rows (so the other conjuncts too), then
// ORDER BY, OFFSET, LIMIT, aggregation and the select list as for any
// source. Not applicable unless the file holds every row (nothing pending,
// no row deleted), for a table holding vectors, JSON, blobs or arrays, and
// when the bounds meet every row group (the scan reads no more).
FastPath<RouteAnswer> id_range_read(RouteInput& input);

}  // namespace zarn::query

// A WHERE that bounds the row id (`_id BETWEEN a AND b`, `_id >= a`, ...,
// alone or as conjuncts of an AND chain) answered by reading only the stored
// rows whose id lies within the bounds: row groups outside them by the
// directory's id spans are passed over, the others' rows picked by their
// stored ids. Route "id_range_read", family "point".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// The stored rows whose id lies within the bounds, as the filtered reads
// shape rows, for the general road: the WHERE stays on the statement and is
// applied to those rows (so the other conjuncts too), then ORDER BY,
// OFFSET, LIMIT, aggregation and the select list as for any source. Not
// applicable unless the file holds every row (nothing pending, no row
// deleted), for a table holding vectors, JSON, blobs or arrays, and when
// every stored row lies within the bounds (the scan reads no more).
FastPath<RouteAnswer> id_range_read(RouteInput& input);

}  // namespace zarn::query

// WHERE clauses of one condition on one column answered by the scans of the
// mapped table file: LIKE and NOT LIKE (dictionary entries tested once,
// plain texts where they lie), and NOT over an integer comparison. They
// answer only while the file holds every row as reads see it, and decline
// otherwise. Family "scan".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "like_count": SELECT COUNT(*) FROM t WHERE s [NOT] LIKE 'pattern' (also
// NOT (s LIKE ...)), over a text column spelled as the table spells it.
FastPath<RouteAnswer> like_count(RouteInput& input);

// "not_filter_count": SELECT COUNT(*) FROM t WHERE NOT (x <op> n), NOT (x
// BETWEEN a AND b) or x NOT BETWEEN a AND b, over a signed integer column
// with integer literals; NULLs are never counted. Also that NOT BETWEEN (or
// NOT over a closed integer test, or NOT BETWEEN over a float column) AND
// s NOT LIKE 'pattern', in either order, and the same written NOT (x
// BETWEEN a AND b OR s LIKE 'pattern'): the rows both keep.
FastPath<RouteAnswer> not_filter_count(RouteInput& input);

// "like_read": the rows of SELECT ... FROM t WHERE s [NOT] LIKE 'pattern',
// found by the scan and read by their row positions (the general road
// finishes ORDER BY, LIMIT and the select list); the scan stops at LIMIT +
// OFFSET rows when rows come in table order. Not applicable when most rows
// of a large table match without a row budget (one pass over the table is
// quicker), or the table holds columns that reads hand back as stored bytes.
FastPath<RouteAnswer> like_read(RouteInput& input);

}  // namespace zarn::query

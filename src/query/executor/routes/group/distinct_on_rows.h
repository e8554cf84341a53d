// SELECT DISTINCT ON (key) ... ORDER BY key[, v] over a whole table,
// answered from the key's cached group codes ("fast_distinct_on", family
// "group"): per code, the row the sort would put first is found without
// sorting (its first live row, or the first live row holding the greatest
// or least v and its first row with v NULL), and only those rows are read
// and handed to the general road, which sorts them, keeps one per key and
// finishes the statement: its comparator, NULL placement and stable ties
// decide as they would over every row. The key a plain text or Int64
// column, v a plain Int64 column, every live row in the table file; no
// WHERE, grouping, aggregate or window; anything else declines.
#pragma once

#include "common/result.h"
#include "query/executor/routes/route.h"

namespace zarn::query::routes {

bool distinct_on_shape(const RouteInput& in);
FastPath<RouteAnswer> distinct_on_rows(RouteInput& in);

}  // namespace zarn::query::routes

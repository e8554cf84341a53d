// A WHERE holding subqueries whose other conjuncts a scan filter answers
// exactly: the rows those drop are dropped in the parallel scan of the row
// groups, before any text is decoded, so that the general road and the
// subqueries meet only the rows that can pass. Family "join" (the
// zarn_join_fast_paths switch).
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// A subquery conjunct of the WHERE (never under LIMIT 0).
bool filtered_by_subqueries(const RouteInput& input);

// "subquery_scan_pushdown": the rows the merged read of the columns the
// general road reads gives, in its order, less those the pushed conjuncts
// drop; the whole WHERE stays on the statement, but for its leading IN
// subqueries taken as keys. Not applicable where some conjunct without a
// subquery is no exact scan filter, and where neither a filter nor a key
// set narrows the read.
FastPath<RouteAnswer> subquery_scan_pushdown(RouteInput& input);

}  // namespace zarn::query

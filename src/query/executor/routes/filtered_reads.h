// WHERE clauses answered by the storage layer's filtered reads: only the
// rows that pass are read, in table order, and handed to the general road
// with the WHERE taken off. Family "scan".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "scan_filter_read": a WHERE the scan filter answers exactly as the
// evaluator would (see read_pushed_where), read through the candidate rows
// of the table's scans, stopping at LIMIT + OFFSET rows when the statement
// takes rows in table order. Not applicable for any other WHERE.
FastPath<RouteAnswer> scan_filter_read(RouteInput& input);

}  // namespace zarn::query

// ORDER BY ... LIMIT over one plain table answered without sorting the
// table: only the key columns are read from the mapped table file, the first
// LIMIT + OFFSET rows under the keys are chosen (ties in table order, as the
// general road's stable sort keeps them), and only those rows are read whole.
// They go to the general road in table order, which sorts them, applies
// OFFSET/LIMIT and the select list: its answer over them is its answer over
// the whole table. Family "topk".
//
// The routes decline unless every live row lies in the table file's row
// groups (no rows in memory or in the row log, no pending deletes or cell
// updates, no deleted stored row), the keys are one to four columns of
// Int64, Float64 or String kind named exactly as the table spells them (or
// LENGTH of a String column), and LIMIT + OFFSET is small enough to be
// worth it. The first two take statements without WHERE. No joins, grouping, DISTINCT or windows.
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "mapped_topk": every key is a column.
FastPath<RouteAnswer> mapped_topk(RouteInput& input);

// "mapped_length_topk": some key is LENGTH (or LEN, CHAR_LENGTH,
// CHARACTER_LENGTH) of a text column, measured as the function measures it.
FastPath<RouteAnswer> mapped_length_topk(RouteInput& input);

// "filtered_topk": a WHERE the scan filter answers exactly as the evaluator
// would (see exact_scan_filter) over Int64 and Float64 columns, evaluated
// over each row group's filter columns while its keys are ranked; keys as
// for the other two.
FastPath<RouteAnswer> filtered_topk(RouteInput& input);

}  // namespace zarn::query

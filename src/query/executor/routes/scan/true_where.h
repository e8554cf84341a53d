// A WHERE that the table file shows every row to meet: comparisons and
// ranges of integer columns ANDed together, each column without NULL and
// each row group's stored minimum and maximum inside the bounds. The
// statement is then the same without its WHERE, and the routes of the
// statement without it answer it (a whole-column aggregate from the table's
// statistics instead of a filtered pass, for example).
#pragma once

#include "query/executor/routes/route.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

// Whether the table file shows every live row to pass `filter` (ANDed
// comparisons and ranges of integer columns): true, or not applicable when
// it cannot be shown. For a read with no statement bound over the table
// (a join's side); the route below reads its columns from its binding.
FastPath<bool> statistics_show_every_row_passes(storage::TableStorage& table, const storage::ScanFilter& filter);

// The answer of the first route that answers the statement without its
// WHERE, which then stays off the statement; not applicable when the WHERE
// cannot be shown true for every row (rows outside the file, pending
// changes, a NULL, a bound some group's values pass) or no route answers.
FastPath<RouteAnswer> statistics_true_where(RouteInput& in);

}  // namespace zarn::query

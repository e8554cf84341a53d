// SELECT DISTINCT of one to four plain columns of a whole table, answered
// from the columns' cached group codes ("fast_distinct_projection", family
// "group"): each live row's combined code marks a dense table, and the
// first row of each combination, in row order, gives the source rows the
// general road finishes (its DISTINCT, names, ORDER BY and LIMIT), so the
// answer is the general road's, in its order of first appearance. Text and
// Int64 columns only (their codes give back the stored values unchanged),
// no NULL, at most 1,000,000 combinations, every row in the table file and
// none deleted there; anything else declines.
#pragma once

#include "common/result.h"
#include "query/executor/routes/route.h"

namespace zarn::query::routes {

bool distinct_projection_shape(const RouteInput& in);
FastPath<RouteAnswer> distinct_projection(RouteInput& in);

}  // namespace zarn::query::routes

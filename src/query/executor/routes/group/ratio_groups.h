// GROUP BY one text or integer key whose aggregates are AVG(column / number)
// (beside COUNT(*)): each row's quotient computed as the evaluator computes
// it (integers divide as integers), summed per group in row order, over the
// key's cached group codes and one read of each value column. Family "group".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "fast_ratio_group_by": no WHERE, one plain Text or Int64 key, Int64 or
// Float64 value columns, divisors that are number literals other than 0
// and -1 (whose quotients fail or overflow on the general road). Not
// applicable while a row is held outside the file or deleted from it.
FastPath<RouteAnswer> ratio_group_by(RouteInput& input);

}  // namespace zarn::query

// GROUP BY one text column whose aggregates read other text columns:
// COUNT(DISTINCT c), MIN(c) and MAX(c) of a text column, and
// SUM(CASE WHEN c IN ('a', ...) THEN 1 ELSE 0 END) (or c = 'a'), beside
// COUNT(*). Every column involved is read as its cached group codes (one
// 16-bit code per stored row, the distinct texts once), so that a group's
// distinct values are code pairs, its extremes the ranks of its codes and
// its set counts a lookup per code. Family "group".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "fast_native_string_group_by": no WHERE (or a WHERE c = 'text' that the
// file's dictionaries show every row to meet), one plain text key, at least one
// aggregate over another text column, every select item, HAVING and ORDER
// BY reading only the key and the aggregates. Not applicable while a row is
// held outside the file or deleted from it, or when a column has more
// distinct texts than codes number.
FastPath<RouteAnswer> native_string_group_by(RouteInput& input);

}  // namespace zarn::query

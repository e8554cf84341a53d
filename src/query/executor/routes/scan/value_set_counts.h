// COUNT(*) of a WHERE that reduces to "the text column holds one of these
// values": the values are found first, without reading the table's rows,
// and the mapped file's string scan counts the live rows holding one of
// them (rows deleted from the file are passed over). They answer only
// while the file holds every live row as reads see it, and decline
// otherwise. Family "scan".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "fast_in_subquery_count": SELECT COUNT(*) FROM t WHERE s IN (SELECT ...)
// over a text column, the subquery uncorrelated (a correlated one would
// need the outer row) and giving one text column. It runs once; its
// non-NULL texts are the values. A NULL among them or in s changes no
// count: such a row's IN is unknown or false, never true.
FastPath<RouteAnswer> in_subquery_count(RouteInput& input);

// "fast_dict_scalar_count": SELECT COUNT(*) FROM t WHERE f(s) <op> literal,
// where f is a per-row, deterministic expression of one text column (not
// the bare column) whose cached group codes hold no NULL and at most 4096
// distinct texts. The WHERE is evaluated once per distinct text; the texts
// it keeps are the values.
FastPath<RouteAnswer> dict_scalar_count(RouteInput& input);

}  // namespace zarn::query

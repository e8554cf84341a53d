// COUNT(*) of a WHERE that reduces to "the text column holds one of these
// values": the values are found first, without reading the table's rows,
// and the mapped file's string scan counts the live rows holding one of
// them (rows deleted from the file are passed over). They answer only
// while the file holds every live row as reads see it, and decline
// otherwise. Family "scan".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "fast_exists_count": SELECT COUNT(*) FROM t WHERE EXISTS (SELECT ... FROM
// u WHERE u.k = t.k [AND <conditions on u alone>]) over a text or signed
// integer column t.k. The subquery's keys under its other conditions are
// read once; they are the values (its NULLs match nothing, as NULL keys of
// t.k match nothing). Keys of another kind than t.k's decline.
FastPath<RouteAnswer> exists_count(RouteInput& input);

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

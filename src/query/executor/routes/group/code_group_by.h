// GROUP BY over one plain table answered from group codes: the key columns'
// codes (kept in the group-code cache) and the value columns decoded from
// the mapped row groups, folded in parallel, then finished by the general
// aggregation's HAVING, select list, ORDER BY and LIMIT, so that the answer
// is the general road's.
//
// Shapes: one text key, or one Int64 key when an indicator sum or
// conditional count is among the aggregates ("cached_group_by"), two keys of text or 64-bit
// integers ("two_key_group_by"), SUBSTR/SUBSTRING, UPPER or LOWER of a
// text column, evaluated once per distinct text and the codes of texts
// that fall together merged, whose select items repeat the GROUP BY
// expression or that GROUP BY names by a select item's alias
// ("substr_group_by"), and any
// of these under a WHERE that is one integer column in a closed range
// ("range_filtered_group_by"), or under any WHERE the row tests compile
// whose leaves the fused kernels test on the stored codes, one text or
// integer key too ("fast_fused_group_by", family "fused"); one text key of more values than codes
// hold, grouped by the texts themselves ("text_group_by", without
// indicator sums; COUNT(*) alone counted over the wide codes the second
// such statement's fold keeps in the cache); one text or integer key whose first ORDER BY item is the
// key under a LIMIT, only the groups that can be shown folded, their rows
// found in the key's codes and only their cells of the value columns read
// ("key_limited_group_by", no WHERE, HAVING or indicator sums; off with the
// "group" family or its own switch, "keylimit"). Aggregates: COUNT(*), COUNT/SUM/AVG/MIN/MAX
// of integer (but UInt64) and float columns, and indicator sums SUM(CASE
// WHEN <range of an integer, date, timestamp or float column> THEN 1 ELSE 0
// END) or conditional counts COUNT(CASE WHEN <range of an Int64 column> THEN
// <the column or a literal> END), the rows of the group in range (never NULL
// or NaN; no fused WHERE beside a float range), or as the condition
// <column> IS [NOT] NULL of any plain kind, its validity bits counted (the
// column itself counts nothing under IS NULL: declined); one text (or Int64) key with
// one such count and no HAVING is "fast_cached_case_count". Every live row must lie in the table
// file's row groups (deleted rows are skipped through the deletion
// vectors); anything else declines.
#pragma once

#include "common/result.h"
#include "query/executor/routes/route.h"

namespace zarn::query::routes {

FastPath<RouteAnswer> cached_group_by(RouteInput& in);
FastPath<RouteAnswer> cached_case_count(RouteInput& in);
FastPath<RouteAnswer> text_group_by(RouteInput& in);
FastPath<RouteAnswer> two_key_group_by(RouteInput& in);
FastPath<RouteAnswer> substr_group_by(RouteInput& in);
FastPath<RouteAnswer> key_limited_group_by(RouteInput& in);
FastPath<RouteAnswer> range_filtered_group_by(RouteInput& in);
FastPath<RouteAnswer> fused_group_by(RouteInput& in);

}  // namespace zarn::query::routes

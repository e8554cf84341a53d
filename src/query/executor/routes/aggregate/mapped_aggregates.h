// Aggregates without GROUP BY over one plain table answered from its mapped
// file by the storage folds (storage/aggregates): COUNT(*), COUNT(col),
// SUM, AVG, MIN and MAX of integer (every width, UInt64 too), Bool and
// float columns, MIN and MAX of dates and timestamps, each in the general
// road's type (an unsigned sum a UInt64, a date's extreme a date), counts
// of a CASE (SUM or COUNT of CASE WHEN <test> THEN <integer> [ELSE
// <integer>] END), and COUNT(DISTINCT col) of integer, Bool, timestamp,
// date and text columns, under a WHERE the storage filter answers exactly.
// Only while every live row of the table lies in its row groups with
// nothing pending and no row deleted; declined otherwise, and for every
// other shape. The row of aggregates is finished by the general
// aggregation (HAVING, the select list, ORDER BY, LIMIT).
#pragma once

#include "common/result.h"
#include "query/executor/routes/route.h"

namespace zarn::query::routes {

// Statements without COUNT(DISTINCT ...). Without WHERE or CASE counts it
// declines while the table's whole-column statistics answer the statement.
FastPath<RouteAnswer> filtered_aggregate_scan(RouteInput& in);

// "fast_filtered_string_agg": statements without COUNT(DISTINCT ...) whose
// WHERE holds a text prefix test, s LIKE 'ab%' (alone or in an AND chain of
// conditions the storage filter answers), folded under the range of texts
// it keeps.
FastPath<RouteAnswer> filtered_string_agg(RouteInput& in);

// "code_filtered_aggregate": COUNT, SUM, AVG, MIN and MAX of Int64 and
// Float64 columns whose WHERE is one text column's equality with a text, or
// its prefix test (s LIKE 'ab%'), from the key's group codes when a grouping
// keeps them for the table as it is: the test is decided once per distinct
// value and the rows picked by their codes, float sums added in row order
// over the rows of every value kept.
FastPath<RouteAnswer> code_filtered_aggregate(RouteInput& in);

// "fast_fused_filtered_aggregate" (family "fused"): COUNT(*) and SUM, AVG
// and COUNT of a Float64 column or of the product of two, under a WHERE
// whose leaves the fused kernels test on the stored codes, in one pass over
// the mapped row groups (fused_sums.h): float sums added in row order. Only
// while every live row of the table lies in its row groups with nothing
// pending.
FastPath<RouteAnswer> fused_filtered_aggregate(RouteInput& in);

// Statements with at least one COUNT(DISTINCT ...).
FastPath<RouteAnswer> count_distinct_scan(RouteInput& in);

}  // namespace zarn::query::routes

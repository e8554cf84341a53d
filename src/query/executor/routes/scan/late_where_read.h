// A WHERE no scan answers, under a LIMIT, over rows taken in table order:
// the WHERE is evaluated over a narrow read (only the columns it names, with
// "_id"), and the columns the statement needs are read only for the rows
// that matched. A first slice of the first rows answers when it holds
// enough matches; past it, while every row lies in the file, the narrow
// read walks the row groups once, a text column named alone judged once per
// entry of each group's dictionary; otherwise it reads doubling slices, and
// the wide read takes the slices that hold matches. Reading stops once
// LIMIT + OFFSET rows matched. A WHERE over one text column whose group
// codes the table keeps for its file as it is is judged once per distinct
// text instead, and its rows are found in the codes. Family "late".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// "late_materialized_where_read": the rows that pass, in table order, with
// the columns the general road would read; the WHERE is taken off. Not
// applicable without a row budget (ORDER BY, grouping, DISTINCT, windows),
// for a WHERE holding a subquery or naming a column the table lacks, and
// when the table changed between the two reads of a slice.
FastPath<RouteAnswer> late_materialized_where_read(RouteInput& input);

}  // namespace zarn::query

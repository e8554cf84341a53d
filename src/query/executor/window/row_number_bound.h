// A filter on a row number, seen from outside the subquery that numbers the
// rows: SELECT ... FROM (SELECT ..., ROW_NUMBER() OVER (...) AS rn FROM t)
// WHERE rn = 1 (or rn <= k, rn < k). The subquery then numbers only the
// rows that can pass (the first k of each partition); the outer WHERE still
// runs in full, so the answer is the one without the bound.
#pragma once

#include "query/sql_parser/ast.h"

namespace zarn::query {

// `inner` with the bound the outer WHERE allows; unchanged when the outer
// WHERE has no such conjunct or the subquery's output could differ with it
// (LIMIT, OFFSET, DISTINCT, grouping, a star, the name used twice, a wrapped
// ROW_NUMBER).
sql::SelectStatement with_outer_row_number_bound(const sql::SelectStatement& outer, sql::SelectStatement inner);

}  // namespace zarn::query

// Histograms written over a derived table that labels each row with a
// bucket,
//   SELECT bucket, COUNT(*), AVG(p) FROM (SELECT CASE WHEN price < 10 THEN
//   'cheap' ... END AS bucket, price AS p FROM items) AS d GROUP BY bucket,
// are the grouping of the table itself by that CASE; said so, the statement
// reaches the route table, whose numeric group scan answers it by bucket,
// and no derived table is built.
#pragma once

#include <optional>

#include "query/sql_parser/ast.h"

namespace zarn::query::routes {

// The outer statement over the table of `inner`, when the pair has exactly
// that shape: the outer groups by the one bucket CASE's alias (is_bucket_case),
// with no WHERE, HAVING, joins, DISTINCT or windows; its items are the key
// (shown at least once) and COUNT/SUM/AVG/MIN/MAX (no DISTINCT) of the inner's plain columns or
// column aliases, each keeping its output name; ORDER BY names an output
// column or a position. The inner reads one table (its WHERE kept) with no GROUP BY,
// joins, DISTINCT, ORDER BY, LIMIT or OFFSET, its items plain columns,
// column aliases and the CASE. None otherwise, or while the "group" route
// family is switched off.
std::optional<sql::SelectStatement> bucket_grouping_over_table(const sql::SelectStatement& outer,
                                                               const sql::SelectStatement& inner);

}  // namespace zarn::query::routes

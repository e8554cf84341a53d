// The route "fast_numeric_group_by": a GROUP BY of one integer, timestamp or
// date column, of an integer column's remainder by a positive constant
// (`x % k`, `MOD(x, k)`), of the quotient of two integer columns (`a / b`)
// or of the bucket a CASE of rising bounds puts an integer column's value in
// (is_bucket_case), with COUNT(*), COUNT(column) and COUNT/SUM/AVG/
// MIN/MAX of number columns, answered by the numeric group scan of the
// mapped table file. The groups then finish through the general
// aggregation's HAVING, select list, ORDER BY and LIMIT, so the answer is
// the general road's: names, types, NULL rules and the order of groups by
// first appearance.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/binder/bound_select.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/select/expressions.h"
#include "query/sql_parser/ast.h"
#include "storage/api/merged_reads.h"

namespace zarn::query::routes {

// A WHERE must be an AND of comparisons and ranges of integer columns with
// integer literals (`v < 500000`, `day BETWEEN 30 AND 200`): rows outside
// them are not counted, and row groups their zone maps rule out not read.
//
// Not applicable: another WHERE, joins, DISTINCT, windows, another key or
// aggregate, a select item, HAVING or ORDER BY that reads a column other
// than the key's, a value column of another kind, a table whose rows are
// not all in its file's row groups, no group at all, or an integer sum
// beyond 64 bits (the general road reports the overflow). Errors: those of
// the scan (a damaged block is invalid data) and of finishing the groups.
// CASE WHEN c < n1 THEN 'a' WHEN c <= n2 THEN 'b' ... [ELSE 'z'] END over one
// column, with rising bounds and distinct text labels: the label is a
// function of the bucket of c's value alone, a NULL c taking the ELSE.
bool is_bucket_case(const sql::SqlExpr& e);

FastPath<ExecutionResult> numeric_group_by(const BoundSelect& bound, const sql::SelectStatement& stmt);

}  // namespace zarn::query::routes

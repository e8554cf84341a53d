// A grouped join whose HAVING compares each group with a scalar subquery
// over the very rows the join forms, as in SELECT k, SUM(v) FROM a, b WHERE
// ... GROUP BY k HAVING SUM(v) > (SELECT SUM(v) * 0.01 FROM a, b WHERE ...):
// the joined and filtered rows are formed once and answer both, instead of
// the subquery joining the tables again (the "sharedjoin" family).
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "query/executor/joins/sources/source_columns.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query::joins {

// Whether the statement's HAVING holds a subquery `subquery_of_same_rows`
// takes, with the family switched on.
bool shares_joined_rows(const sql::SelectStatement& stmt);

// `stmt` is the statement as the join road finishes it over `rows` (its
// joined rows, WHERE left to apply, references rewritten by `names`), and
// `written` the statement as written. Each scalar subquery of its HAVING
// whose FROM, joins and WHERE are the written statement's exactly (tables
// alone, no subquery in the WHERE) and that answers one aggregate row (no
// GROUP BY, HAVING, DISTINCT, ORDER BY, LIMIT or OFFSET) is answered over
// `rows` with that WHERE and becomes its answer, an integer, a float or
// NULL. A subquery whose answer cannot be had so is left for the general
// road to run (its errors included).
void answer_subqueries_from_rows(const std::shared_ptr<arrow::RecordBatch>& rows, sql::SelectStatement& stmt,
                                 const sql::SelectStatement& written, const ReferenceRewriter& names,
                                 const std::filesystem::path& table_path);

}  // namespace zarn::query::joins

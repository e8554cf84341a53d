// Subqueries answered from the rows the join forms anyway, instead of
// joining their tables again:
// - a grouped join whose HAVING compares each group with a scalar subquery
//   over the very rows the join forms, as in SELECT k, SUM(v) FROM a, b
//   WHERE ... GROUP BY k HAVING SUM(v) > (SELECT SUM(v) * 0.01 FROM a, b
//   WHERE ...) (the "sharedjoin" family);
// - a WHERE comparing each joined row with the MIN or MAX of a subquery
//   correlated on keys, whose rows for an outer row are the joined rows of
//   its keys, as in FROM p, ps, s WHERE p.k = ps.k AND ps.s = s.s AND ...
//   AND ps.cost = (SELECT MIN(ps.cost) FROM ps, s WHERE p.k = ps.k AND
//   ps.s = s.s AND ...): the value folded per key over the joined rows (the
//   "sharedgroups" family).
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

// `stmt` (the statement as the join road runs it, `written` as written) as
// its joined rows must serve it when `answer_subqueries_from_rows` answers
// its HAVING's subqueries from them: each such subquery read as the columns
// of its select list (the statement's own tables under the same names), so
// that the joins carry only the columns read after them. For what the rows
// carry alone, never to be run.
sql::SelectStatement as_joined_rows_serve_it(const sql::SelectStatement& stmt, const sql::SelectStatement& written);

// Whether the statement's WHERE holds one conjunct with a subquery, that
// conjunct one scalar subquery of MIN or MAX of a column over tables the
// statement joins too under the same names, with the family switched on.
bool shares_correlated_rows(const sql::SelectStatement& stmt);

// `rows` are the joined rows of `written` (the statement as written), still
// tagged with their sources (`sc`, the first `visible` of them, place its
// references), under every conjunct of its WHERE but `conjunct`, the one
// holding the subquery. The rows for which `conjunct` holds, its subquery's
// value folded per correlation key over `rows`, where that is the
// subquery's own answer: its tables are among the statement's under the
// same names, the statement's conjuncts that read them are its own and its
// links to the outer row are equalities of integer columns the statement
// holds too, so that the joined rows of a key hold its rows once for each
// outer combination, which MIN and MAX do not count. Not applicable
// otherwise.
FastPath<std::shared_ptr<arrow::RecordBatch>> rows_meeting_shared_extreme(
    const std::shared_ptr<arrow::RecordBatch>& rows, const sql::SqlExpr& conjunct,
    const sql::SelectStatement& written, const SourceColumns& sc, int visible, const std::filesystem::path& base_dir,
    const std::filesystem::path& default_table_path, const std::filesystem::path& table_path);

}  // namespace zarn::query::joins

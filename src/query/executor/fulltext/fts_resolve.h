// MATCH and FTS_SCORE in a SELECT over one table: each distinct full-text
// query of the statement runs once against the table's index, and the nodes
// become resolved ones holding the matching ids (MATCH in the WHERE clause,
// reached through AND/OR/NOT and parentheses only) or the BM25 scores by id
// (FTS_SCORE anywhere in the select list, ORDER BY, HAVING or WHERE, through
// operators, casts and function arguments).
//
// Contract: FTS_SCORE() without an argument ranks the one query of the
// statement's non-fuzzy MATCH nodes ("FTS_SCORE() requires exactly one
// MATCH() query or an explicit string argument" otherwise); a table whose
// index is not enabled fails with "FTS is disabled for table '{}'". A
// statement without MATCH or FTS_SCORE costs one walk and touches no index.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

bool expr_contains_fts_match(const sql::SqlExpr& expr);

// Resolves the statement's FTS_SCORE nodes, then its WHERE clause's MATCH nodes.
Status resolve_full_text(sql::SelectStatement& stmt, const std::filesystem::path& table_path);

// Before resolve_full_text, for a statement whose WHERE is one plain (not
// fuzzy, not boolean) MATCH alone, ordered first by that query's FTS_SCORE
// descending (directly or by its alias), under a LIMIT, without grouping,
// DISTINCT or windows, and whose every FTS_SCORE ranks that query: the
// match and the scores resolved to the LIMIT + OFFSET best-scored documents
// and those tied with the last of them (only the ones the page can show
// when ORDER BY has that one key and the table file gives their order),
// without ranking every match into a score map (true). False, leaving the
// statement as it was, for every other statement and when a match has no
// score. Errors: those of
// resolve_full_text for the same statement. Part of the "fulltext" family.
Result<bool> resolve_ranked_page(sql::SelectStatement& stmt, const std::filesystem::path& table_path,
                                 storage::TableStorage& table);

// After resolution, the scores the statement's first ORDER BY key ranks by,
// when that key is an FTS_SCORE, or the alias of a select item that is one
// (a column of the table goes before an alias), sorted descending; none
// otherwise.
std::shared_ptr<const sql::ScoreMap> ranking_scores(const sql::SelectStatement& stmt,
                                                    const storage::TableStorage& table);

// After resolve_full_text, for a statement that keeps the LIMIT + OFFSET
// best-scored rows of its match (WHERE a MATCH alone, ORDER BY an FTS_SCORE
// descending first, directly or by its alias, under a LIMIT, without
// grouping, DISTINCT or windows): the match keeps only the rows scored at
// least as well as the (LIMIT + OFFSET)-th best. No other row can be in the
// answer, and the ties at the edge all stay for the later keys to order, so
// the answer is unchanged while far fewer rows are read. An ORDER BY name
// means the table's column of that name before any alias. The "fulltext"
// route family's switch turns it off.
void keep_best_scored_matches(sql::SelectStatement& stmt, const storage::TableStorage& table);

}  // namespace zarn::query

// Runs a SELECT with joins end to end: offers it to the special join routes,
// else reads every source (only the columns the statement names, with the
// WHERE conjuncts that concern one source applied to it), joins them clause
// by clause and finishes the joined batch on the generic path (WHERE,
// grouping, ORDER BY, projection, LIMIT).
//
// Comma joins (FROM a, b WHERE a.k = b.k) take their keys from the WHERE
// clause: an equality linking the new source to an earlier one joins them by
// key instead of filtering their product. Key operands are placed on a side
// by their qualifier, or by the one source that has the column, never by
// their place around '='.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

Result<ExecutionResult> execute_join_select(sql::SelectStatement stmt, const std::filesystem::path& base_dir,
                                            const std::filesystem::path& default_table_path);

// `outer` grouping the rows of `inner` (a SELECT of inner and comma joins
// whose rows pass one by one through its select list) as its derived
// table, with the grouping folded into the probe of the last join (see
// probe_fold.h): `outer`'s answer, exactly as the general road gives it.
// Not applicable for any other shape, or when the fold declines (the
// general road then answers, and reports the errors the statement has).
FastPath<ExecutionResult> execute_grouped_join_rows(const sql::SelectStatement& inner,
                                                    const sql::SelectStatement& outer,
                                                    const std::filesystem::path& base_dir,
                                                    const std::filesystem::path& default_table_path);

}  // namespace zarn::query::joins

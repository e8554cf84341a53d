// Aggregation, GROUP BY, HAVING and SELECT DISTINCT over the rows that
// passed WHERE; ORDER BY and LIMIT/OFFSET finish the grouped result.
//
// Groups are formed by key values (NULL a key of its own) and numbered by
// first appearance, so without ORDER BY the groups come out in the order of
// their first rows. Output columns follow the select list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/execution_result.h"
#include "query/executor/select/expressions.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// True when the statement aggregates, groups, has HAVING or is DISTINCT.
bool statement_aggregates(const sql::SelectStatement& stmt);

// The table columns an aggregating statement reads ("_id" among them, so
// that the rows are there even when only COUNT(*) needs them); none: every
// column.
std::optional<std::vector<std::string>> aggregation_columns(const sql::SelectStatement& stmt);

// `route` General makes every grouping take the general path (tests compare
// the routes). Errors: "Group column '{}' not found" (invalid input), the
// aggregate errors, expression errors unchanged.
Result<ExecutionResult> run_aggregation(std::shared_ptr<arrow::RecordBatch> rows, const sql::SelectStatement& stmt,
                                        const StoragePath& table_path, GroupRoute route = GroupRoute::Auto);

}  // namespace zarn::query

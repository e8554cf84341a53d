// The one entry of equality joins on one key column per side: settles the
// names the right input's columns and the keys carry in the joined batch,
// then runs the hash join. Also the INNER join on computed keys
// (ON lower(a.name) = lower(b.name)).
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/joins/join_output.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

struct KeyedJoinInputs {
  std::string left_key;                          // exact column name in the left batch
  std::string right_key;                         // exact column name in the right batch
  std::optional<std::string> right_qualifier;    // renames colliding right columns
  // RIGHT joins drop the left key: it stays visible under this name (added
  // after the key column unless the batch already has it).
  std::optional<std::string> left_key_copy;
};

// Outer joins keep the right key as "<right qualifier>.<key>" (right-only
// rows of FULL and RIGHT joins have it only there); errors of the hash join
// unchanged; "Join key '{}' not found" (not found) when a left key copy is
// asked for a key the batch lacks.
Result<BatchPtr> run_equi_join(const BatchPtr& left, const BatchPtr& right, const KeyedJoinInputs& in,
                               sql::JoinType type, AggregationBudget* budget);

// INNER joins whose whole ON condition is one '=' of two expressions, each
// computable on one input: both are evaluated into hidden key columns and
// joined on them. Not applicable for anything else (evaluation errors
// included); never reports an evaluation error.
FastPath<BatchPtr> join_with_expression_keys(const BatchPtr& left, const BatchPtr& right, const sql::SqlExpr& on,
                                             sql::JoinType type, const std::optional<std::string>& right_qualifier,
                                             AggregationBudget* budget);

}  // namespace zarn::query::joins

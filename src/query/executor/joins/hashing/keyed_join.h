// The one entry of equality joins on one key column per side: settles the
// names the right input's columns and the keys carry in the joined batch,
// then runs the hash join. Also the INNER join on computed keys
// (ON lower(a.name) = lower(b.name)).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/joins/join_output.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

struct KeyedJoinInputs {
  std::string left_key;                          // exact column name in the left batch
  std::string right_key;                         // exact column name in the right batch
  std::optional<std::string> right_qualifier;    // renames colliding right columns
  // Further key pairs of a key of several columns (INNER, LEFT, RIGHT):
  // exact names in the left batch and in the right batch as given.
  std::vector<std::string> more_left_keys, more_right_keys;
  // What a following stage keeps of the joined rows (INNER, LEFT, RIGHT).
  const JoinOutputShaper* shape = nullptr;
  // Where the joined rows go instead of a batch (INNER, LEFT, RIGHT).
  const JoinPieceFold* fold = nullptr;
};

// With a right qualifier the right key stays as "<right qualifier>.<key>"
// (right-only rows of FULL and RIGHT joins have it only there); a RIGHT join
// keeps the left key under its own name. Errors of the hash join unchanged.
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

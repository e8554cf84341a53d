// Deep OFFSET over one table without WHERE.
//
// SELECT columns FROM t ORDER BY a, b LIMIT n OFFSET m over a table whose
// first sort key is a 64-bit integer column without NULLs, answered without
// sorting the whole table: the key column alone is read and counted, the
// rows that can fall into the window are picked from the counts, and only
// they are read and sorted. The answer equals the full sort's, ties
// included (candidates keep their table order, and the sort is stable).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "query/executor/binder/bound_select.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query::routes {

struct DeepOffsetCandidates {
  // Positions (ascending) into the key column of the rows that can fall
  // into the window.
  std::vector<uint64_t> positions;
  // Rows whose key is smaller than the boundary value.
  uint64_t rows_before = 0;
  // True when the candidates are only the rows holding the boundary value:
  // the window then starts `rows_before` rows later within them.
  bool boundary_only = false;
};

// The candidates for the first `budget` rows of the order (LIMIT + OFFSET)
// when the window starts at `offset`: the boundary value is the key at which
// the running count of smaller-or-equal keys first reaches the budget. None
// when the keys have too many distinct values to count cheaply (a span of
// more than 4096 values with more than 1024 distinct ones), when the budget
// is 0 or when the table holds fewer rows than the budget.
std::optional<DeepOffsetCandidates> deep_offset_candidates(std::span<const int64_t> keys, uint64_t budget,
                                                           uint64_t offset);

// The route; also SELECT ... FROM t LIMIT n OFFSET m without ORDER BY,
// whose window is read from where it starts. Not applicable for any other
// statement shape, and for any
// failure inside it (the general road then answers, and reports the error
// if there is one).
FastPath<ExecutionResult> deep_offset_route(const BoundSelect& bound, const sql::SelectStatement& stmt);

}  // namespace zarn::query::routes

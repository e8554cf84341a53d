// The distinct rows met so far, for a UNION that grows step by step (the
// iterations of a recursive WITH): each step's rows are checked against all
// rows kept before in time linear in the step, not in the rows so far.
//
// Each row is held as an encoding of its values under which two rows encode
// alike exactly when row_sets.h calls them equal: NULL apart from 0, false
// and "", integers of every width (and dates, timestamps) by their number,
// integral floats as that integer, floats numerically with -0.0 = 0.0 and
// one NaN, dictionary text by its text. The set compares whole encodings,
// so a hash collision never merges two rows.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/memory_budget.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

class SeenRows {
 public:
  // Each kept row is charged to the budget (its error ends `add_new`).
  explicit SeenRows(AggregationBudget* budget) : budget_(budget) {}

  // The positions of the rows of `rows` not seen before (each value's first
  // row only), in order; they count as seen from now on. Not applicable, with
  // nothing changed, when a column's type has no encoding (lists, structs,
  // decimals): the caller then compares rows on the general road.
  FastPath<std::vector<int64_t>> add_new(const arrow::RecordBatch& rows);

 private:
  std::unordered_set<std::string> seen_;
  AggregationBudget* budget_;
};

}  // namespace zarn::query

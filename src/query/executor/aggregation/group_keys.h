// Rows to groups by the values of their key columns.
//
// Two rows share a group exactly when every key holds equal values: hashes
// only pick the bucket, the key cells are always compared. NULL is a value
// of its own (never equal to 0, false or ""); floats compare numerically
// (-0.0 equals 0.0) and every NaN is one value. Groups are numbered in the
// order of their first rows.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/memory_budget.h"

namespace arrow {
class Array;
}

namespace zarn::query {

struct Groups {
  std::vector<uint32_t> group_of_row;  // one per row
  std::vector<int64_t> first_row;      // one per group, ascending
  // Every group's rows are one stretch, so a row's group is never above the
  // next row's: set where the grouping knows it, else false.
  bool in_runs = false;
  size_t count() const { return first_row.size(); }
};

// `General` compares cells of any kind through one path. `Auto` takes the
// typed routes, which number the groups identically: one integer-like key
// (integers, dates, timestamps) or text key read directly, integer values
// that each fill one stretch of rows by those stretches, a narrow integer
// range through a direct table, and several keys numbered one by one, each
// joined to the groups of the keys before it as one word of two codes, a key
// that holds one value in each of those groups passed over.
enum class GroupRoute : uint8_t { Auto, General };

// Every key array has `rows` entries. Dictionary keys group by the text
// they stand for. No keys: every row in one group (none when rows is 0).
// With a budget, each new group is charged as it is made (the budget's
// error ends the call).
Result<Groups> assign_groups(const std::vector<std::shared_ptr<arrow::Array>>& keys, int64_t rows,
                             GroupRoute route = GroupRoute::Auto, AggregationBudget* budget = nullptr);

}  // namespace zarn::query

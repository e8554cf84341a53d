// COUNT, SUM, AVG, MIN and MAX of one value array per group.
//
// SQL's rules: NULL cells never contribute; SUM, AVG, MIN and MAX of a group
// without a non-NULL value are NULL; AVG divides by the non-NULL count.
// Integer sums stay exact (Int64, or UInt64 for unsigned input) and fail on
// overflow instead of rounding; float sums are Float64. MIN and MAX keep the
// argument's type (dates, timestamps, strings, ...) and compare integers as
// integers; a NaN is greater than every number. DISTINCT lets each value
// count once per group (values compared exactly, as group keys are).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>
#include <string_view>

#include "common/result.h"
#include "query/executor/aggregation/group_keys.h"

namespace zarn::query {

// CollectList and CollectSet join a group's non-NULL values as text (row
// order; the set keeps each text once) with one NUL character between
// neighbours; integers in decimal, floats in plain decimal notation,
// booleans as true/false; other kinds are skipped. Percentile: the group's
// numeric values sorted ascending, the one at (n - 1) x fraction rounded
// half away from zero; NULL without a value.
enum class AggFunc : uint8_t { Count, Sum, Avg, Min, Max, CollectList, CollectSet, Percentile };

// `values` null: COUNT(*), the rows of each group. DISTINCT charges its
// (group, value) pairs to the budget when one is given. `label` names the
// aggregate in errors. Errors: "SUM requires numeric column" (and AVG, MIN,
// MAX; invalid data), "{label}: integer overflow" (invalid input).
Result<std::shared_ptr<arrow::Array>> aggregate_per_group(AggFunc func, bool distinct,
                                                          const std::shared_ptr<arrow::Array>& values,
                                                          const Groups& groups, std::string_view label,
                                                          AggregationBudget* budget = nullptr,
                                                          double fraction = 0.5);

// PERCENTILE_APPROX of one value array at several fractions, each group's
// values sorted once: one array per fraction, each equal to
// aggregate_per_group(Percentile, ..., fraction).
Result<std::vector<std::shared_ptr<arrow::Array>>> percentiles_per_group(const std::shared_ptr<arrow::Array>& values,
                                                                        const Groups& groups,
                                                                        std::span<const double> fractions,
                                                                        AggregationBudget* budget = nullptr);

}  // namespace zarn::query

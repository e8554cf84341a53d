// Outer joins that keep rows the plain LEFT join cannot: the right rows
// without a partner of a FULL join, and outer joins whose ON condition has,
// besides its key equality, a residual condition over both sides, where
// "matched" is decided after that condition.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/joins/join_output.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// The LEFT join's rows, then one row per right row without a partner (left
// columns NULL, the right key not in the layout), every field then nullable.
Result<BatchPtr> full_outer_hash_join(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                                      const std::string& right_key, AggregationBudget* budget);

// LEFT, RIGHT or FULL join on the keys, a pair kept only when `residual`
// holds on it; then the left rows (LEFT, FULL) and the right rows (RIGHT,
// FULL) that kept no pair, padded with NULLs. The right input's colliding names take the qualifier,
// and its key is also present as "<qualifier>.<key>".
Result<BatchPtr> outer_join_with_residual(const BatchPtr& left, const BatchPtr& right, const std::string& left_key,
                                          const std::string& right_key, sql::JoinType type,
                                          const std::optional<std::string>& qualifier, const sql::SqlExpr& residual,
                                          const std::filesystem::path& table_path, AggregationBudget* budget);

}  // namespace zarn::query::joins

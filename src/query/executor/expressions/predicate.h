// Predicate evaluation internals: the pre-check that lets a batch be skipped
// from its own min/max, and the predicate forms that read one column.
#pragma once

#include <optional>

#include <arrow/api.h>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

enum class PruneVerdict : uint8_t { CannotMatch, MayMatch, Unknown };

// Min/max of one column over its non-null values (NaN ignored unless every
// value is NaN); only Int64 and Float64 columns have statistics.
struct ColumnMinMax {
  bool has_stats = false;
  std::optional<int64_t> int_min, int_max;
  std::optional<double> float_min, float_max;
};
ColumnMinMax array_min_max(const arrow::Array& array);

// CannotMatch only when the batch's own statistics rule out every row.
PruneVerdict predicate_may_match(const arrow::RecordBatch& batch, const sql::SqlExpr& expr);
PruneVerdict comparison_may_match(const arrow::RecordBatch& batch, const std::string& column,
                                  sql::BinaryOperator op, const data::Value& literal);

// Swaps the sides of an ordering operator (5 < c is c > 5).
sql::BinaryOperator mirror_comparison(sql::BinaryOperator op);
bool is_comparison(sql::BinaryOperator op);
std::string_view operator_name(sql::BinaryOperator op);

}  // namespace zarn::query

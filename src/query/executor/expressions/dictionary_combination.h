// Expressions over low-cardinality dictionary-encoded text columns are
// evaluated once per combination of their distinct values (NULL counted as
// one of them) and the answers spread over the rows, so UPPER(city) over a
// million rows evaluates three texts. Only per-row, deterministic
// expressions qualify: no subqueries, aggregates, GROUP_CONCAT, RAND or
// clock functions, whose answer depends on more than the row.
#pragma once

#include <string>
#include <vector>

#include <arrow/api.h>

#include "common/result.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

inline constexpr int64_t kMaxDictionaryCombinations = 4096;

struct DictionaryCombinations {
  std::shared_ptr<arrow::RecordBatch> batch;  // one row per combination
  std::shared_ptr<arrow::Int32Array> index;   // the combination of each input row
};

// Appends the distinct column names `expr` reads; sets `not_eligible` when
// its answer for a row may depend on other rows or on state.
void collect_combination_columns(const sql::SqlExpr& expr, std::vector<std::string>& names, bool& not_eligible);

// Not applicable unless every column the expression reads is a dictionary
// text column and the combinations number 1 to 4096.
FastPath<DictionaryCombinations> dictionary_combination_batch(const arrow::RecordBatch& batch,
                                                              const sql::SqlExpr& expr);

// The expression's answer over `batch` through its combinations: not
// applicable when the path does not apply.
FastPath<ArrayPtr> evaluate_over_combinations(const arrow::RecordBatch& batch, const sql::SqlExpr& expr);

}  // namespace zarn::query

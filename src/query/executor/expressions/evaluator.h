// Expression evaluation over Arrow record batches: one SQL expression becomes
// one array with a value per row of the batch (literals are broadcast).
//
// Predicates follow SQL three-valued logic: AND/OR are Kleene, NOT keeps
// NULL, a comparison with NULL is NULL; a filter keeps only TRUE rows.
// Answers never depend on the physical encoding of a column: a
// dictionary-encoded text column behaves exactly as the plain one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/api.h>

#include "common/result.h"
#include "data/value.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// The entry: evaluates `expr` over `batch`. A column reference returns the
// batch's own array (a dictionary column stays dictionary-encoded).
// Errors: not found "Column '{}' not found", unsupported for node kinds that
// need storage (subqueries) or are not expressions.
Result<std::shared_ptr<arrow::Array>> evaluate_expr(const arrow::RecordBatch& batch, const sql::SqlExpr& expr);

// The value of an operand that SQL evaluates only for some rows (a CASE
// branch, a later COALESCE argument, the right side of AND/OR), with a value
// for each row `needed` marks and NULL elsewhere: an error raised by a row
// that is not needed is not the statement's. `evaluate` runs over the whole
// batch first, over the needed rows alone only when that fails.
Result<std::shared_ptr<arrow::Array>> evaluate_for_rows(
    const arrow::RecordBatch& batch, const std::vector<uint8_t>& needed,
    const std::function<Result<std::shared_ptr<arrow::Array>>(const arrow::RecordBatch&)>& evaluate);

// A Boolean array of the batch's row count, NULL where the predicate is unknown.
Result<std::shared_ptr<arrow::BooleanArray>> evaluate_predicate(const arrow::RecordBatch& batch,
                                                                const sql::SqlExpr& expr);

// The rows of `batch` whose predicate is TRUE. A batch whose own min/max rule
// out every row is answered empty without evaluating; an all-TRUE mask gives
// the input batch itself.
Result<std::shared_ptr<arrow::RecordBatch>> filter_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                         const sql::SqlExpr& where);

// Session variables are kept by the executor; it installs the reader here.
// Without one (or for an unset name) a variable evaluates as NULL.
using SessionVariableReader = std::optional<data::Value> (*)(std::string_view name);
void set_session_variable_reader(SessionVariableReader reader);
std::optional<data::Value> read_session_variable(std::string_view name);

}  // namespace zarn::query

// The expression entries the SELECT stages use: a select item, an ORDER BY
// expression or a WHERE predicate evaluated over one batch. One seam between
// the stages and the expression evaluator, so that every stage evaluates the
// same way.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

// With the table path of the batch's rows, subqueries are answered (their
// FROM tables resolved beside that table); without it they are refused.
using StoragePath = std::optional<std::filesystem::path>;

// One array of the batch's row count.
Result<std::shared_ptr<arrow::Array>> evaluate_select_expr(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                           const sql::SqlExpr& expr,
                                                           const StoragePath& table_path = std::nullopt);

// The rows whose predicate is true (NULL counts as false).
Result<std::shared_ptr<arrow::RecordBatch>> filter_by_predicate(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                const sql::SqlExpr& where,
                                                                const StoragePath& table_path = std::nullopt);

}  // namespace zarn::query

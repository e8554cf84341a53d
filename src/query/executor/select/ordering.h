// The last stage of a SELECT over one batch: ORDER BY and LIMIT/OFFSET.
//
// One comparator order at every size: NULLS FIRST/LAST as written, by
// default NULLs last ascending and first descending; floats in a strict weak
// order with NaN greater than every number. An ORDER BY
// item that names no column and is no expression is skipped, whatever the
// row count.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

// Sorted rows. Items with an expression that is not a column of the batch
// are evaluated and appended as columns named by the item's text.
Result<std::shared_ptr<arrow::RecordBatch>> apply_order_by(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                           const std::vector<sql::OrderByClause>& order_by);

// As apply_order_by; only the first `budget` rows must be in order (the
// result then holds exactly those rows).
Result<std::shared_ptr<arrow::RecordBatch>> apply_order_by_with_limit(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<sql::OrderByClause>& order_by,
    std::optional<uint64_t> budget);

// The row positions of the batch in ORDER BY order, as UInt64; ties keep
// their input order. Null when no item names a key column.
Result<std::shared_ptr<arrow::Array>> order_indices(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                    const std::vector<sql::OrderByClause>& order_by);

// The rows an ORDER BY must put in order for LIMIT and OFFSET: LIMIT +
// OFFSET (saturating), none without LIMIT.
std::optional<uint64_t> row_budget(const sql::SelectStatement& stmt);

// The batch without its columns from position `width` on (sort keys that
// were appended for ORDER BY only).
Result<std::shared_ptr<arrow::RecordBatch>> drop_columns_past(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                              int width);

// Zero-copy slice [offset, offset + limit); never fails.
std::shared_ptr<arrow::RecordBatch> apply_limit_offset(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                       std::optional<uint64_t> limit, std::optional<uint64_t> offset);

}  // namespace zarn::query

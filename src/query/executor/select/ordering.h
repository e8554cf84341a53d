// The last stage of a SELECT over one batch: ORDER BY and LIMIT/OFFSET.
//
// One comparator order at every size: NULLS FIRST/LAST as written, by
// default NULLs last ascending and first descending; floats in a strict weak
// order with NaN greater than every number. An ORDER BY
// item that names no column and is no expression is skipped by the sort;
// the general road refuses such a statement first (`check_order_names`). A position (`ORDER BY 2`) names a column of the output: the
// roads that sort the output pass its width, the others put the select
// item in its place first (`resolve_order_positions`).
#pragma once

#include <cstdint>
#include <filesystem>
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
// result then holds exactly those rows). A budget of at most a quarter of
// the rows (and at most 100,000) is chosen without sorting the others (integer, float and text
// keys, in the same order, ties in input order). With `output_width` >= 0 the first
// that many columns are the output and a position names one of them;
// without, a position left in `order_by` is an error.
Result<std::shared_ptr<arrow::RecordBatch>> apply_order_by_with_limit(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<sql::OrderByClause>& order_by,
    std::optional<uint64_t> budget, int output_width = -1);

// The select-list position an ORDER BY key gives as a number (`ORDER BY 2`
// is 2); none for a key that names a column or an expression.
std::optional<uint64_t> order_position(const sql::OrderByClause& key);

// An invalid-input error naming the first position outside 1..width.
Status check_order_positions(const std::vector<sql::OrderByClause>& order_by, int width);

// Each position of a statement that sorts its input rows (no grouping, no
// window) replaced by the select item it names, so that the sort reads the
// item's value from the input; `input` is the schema a star expands over.
Status resolve_order_positions(sql::SelectStatement& stmt, const std::shared_ptr<arrow::RecordBatch>& input,
                               const std::filesystem::path& table_path);

// The row positions of the batch in ORDER BY order, as UInt64; ties keep
// their input order. Null when no item names a key column.
Result<std::shared_ptr<arrow::Array>> order_indices(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                    const std::vector<sql::OrderByClause>& order_by);

// A not-found error "Column '{}' not found" for the first ORDER BY item that
// is neither a position nor an expression and names no column of `input`
// (as the sort resolves names) and no alias of the select list: SQL refuses
// such a key where the sort would pass over it.
Status check_order_names(const arrow::Schema& input, const sql::SelectStatement& stmt);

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

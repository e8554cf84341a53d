// The select list over a result batch: stars (with EXCLUDE, REPLACE and
// COLUMNS), plain columns with or without an alias, and expressions, in
// select-list order. Aggregate and window items produce no column here.
// Dictionary-encoded text columns come out as plain UTF-8.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

// A dictionary array with Int32 keys over UTF-8 values as plain UTF-8 (a key
// outside the values gives NULL); any other array unchanged.
std::shared_ptr<arrow::Array> decode_dictionary_column(const std::shared_ptr<arrow::Array>& array);
std::shared_ptr<arrow::RecordBatch> decode_dictionary_columns(const std::shared_ptr<arrow::RecordBatch>& batch);

// Errors: "Projected column '{}' does not exist", "Invalid regex pattern
// '{}': {}" (invalid input); expression errors unchanged.
// `table_path`, when given, lets select expressions answer subqueries.
Result<std::shared_ptr<arrow::RecordBatch>> project_select_list(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<sql::SelectColumn>& items,
    const std::optional<std::filesystem::path>& table_path = std::nullopt);

}  // namespace zarn::query

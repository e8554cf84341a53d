// LATERAL VIEW EXPLODE, POSEXPLODE and STACK: each row of a batch becomes
// zero or more rows, the input columns repeated row by row (whole fields,
// metadata included) and followed by the new columns. The table alias of a
// lateral view plays no part.
//
// EXPLODE and POSEXPLODE cut a UTF-8 value at every NUL byte (the form
// SPLIT returns): every piece is a row, an empty value one empty piece; a
// NULL gives no row, or one row with a NULL piece when OUTER was written.
// STACK n repeats the whole batch n times, stack row r taking the values
// r * aliases + k of the list for alias k.
//
// Errors: "EXPLODE currently requires a string or SPLIT result" and
// "POSEXPLODE currently requires a string or SPLIT result" (invalid data),
// "Invalid STACK shape" (invalid input), pieces past 2^31 - 1 bytes in one
// result (invalid data); expression and Arrow errors end the expansion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

using LateralPath = std::optional<std::filesystem::path>;

Result<std::shared_ptr<arrow::RecordBatch>> lateral_view_explode(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                 const sql::SqlExpr& expr, const std::string& alias,
                                                                 bool outer, const LateralPath& table_path = {});

Result<std::shared_ptr<arrow::RecordBatch>> lateral_view_posexplode(
    const std::shared_ptr<arrow::RecordBatch>& batch, const sql::SqlExpr& expr, const std::string& position_alias,
    const std::string& alias, bool outer, const LateralPath& table_path = {});

Result<std::shared_ptr<arrow::RecordBatch>> lateral_view_stack(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                               uint64_t rows, const std::vector<sql::SqlExpr>& values,
                                                               const std::vector<std::string>& aliases,
                                                               const LateralPath& table_path = {});

}  // namespace zarn::query

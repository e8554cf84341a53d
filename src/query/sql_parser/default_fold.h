// Folding of constant column DEFAULT expressions into one Value while
// CREATE TABLE is parsed.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::sql {

// Evaluates a row-independent constant expression; anything that depends on
// a row, a table or a clock is refused.
Result<Value> fold_default_expr(const SqlExpr& e);

// Days since 1970-01-01 of a year-month-day text (first 10 bytes).
Result<int32_t> default_value_date_text(std::string_view text);
// Microseconds since 1970-01-01 UTC of "Y-m-d H:M:S[.f]" or a date text.
Result<int64_t> default_value_timestamp_text(std::string_view text);
// Whole seconds since 1970-01-01 UTC, truncated toward zero.
Result<int64_t> default_unix_timestamp_text(std::string_view text);

}  // namespace zarn::sql

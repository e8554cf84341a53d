// CAST(expr AS type) to BOOL, INT32, INT64, FLOAT32, FLOAT64 and STRING (both
// integer targets give Int64; FLOAT32 gives the nearest Float32 value carried
// as a Float64), and the text parsers that turn literal texts into
// dates, timestamps and vectors when rows are written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/api.h>

#include "common/result.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// A text that does not convert fails the whole cast, naming the first
// offending value; other targets are unsupported.
Result<ArrayPtr> evaluate_cast(const arrow::RecordBatch& batch, const sql::SqlExpr& operand, storage::DataType target);

// Whole-text numbers: an optional sign then digits (in the Int64 range), or
// a decimal float / inf / infinity / nan. No trimming.
std::optional<int64_t> parse_integer_text(std::string_view text);
// An optional + then digits, in the UInt64 range.
std::optional<uint64_t> parse_unsigned_text(std::string_view text);
std::optional<double> parse_float_text(std::string_view text);

// A text as a Boolean: true/false, t/f, yes/no, 1/0 in any case.
std::optional<bool> text_bool(std::string_view text);

// Days since 1970-01-01 of "YYYY-MM-DD" (the first ten bytes; a time of day
// may follow), or of a plain day number. Unparsable text gives nothing,
// never day 0.
std::optional<int64_t> parse_date_to_days(std::string_view text);
// Microseconds since 1970-01-01 00:00:00 UTC of "YYYY-MM-DD HH:MM:SS[.f]"
// (a "T" may stand for the space), of "YYYY-MM-DD" alone (midnight), or of a
// plain number of microseconds. Unparsable text gives nothing.
std::optional<int64_t> parse_timestamp_micros(std::string_view text);
// The same for writers: unparsable text is an invalid-input error naming it.
Result<int64_t> date_text_to_days(std::string_view text);
Result<int64_t> timestamp_text_to_micros(std::string_view text);

// "[1, 2.5, -3]" as packed little-endian float32 bytes; nothing when the text
// is not a bracketed list of numbers.
std::optional<std::vector<uint8_t>> parse_vector_text(std::string_view text);

}  // namespace zarn::query

// What a value becomes in a column of a given storage type, for SQL INSERT
// and UPDATE: lossless conversions only, so that a statement never stores a
// value other than the one it was given. Also the stored DEFAULT of a column
// as a value of its type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/format/column_types.h"
#include "storage/file/format/header.h"

namespace arrow {
class Array;
}

namespace zarn::query {

// The value as the column stores it: integers in integer columns (integral
// floats included, UInt64 up to the Int64 maximum), numbers within 2^53 in
// float columns, text (and the text of numbers and booleans) in text
// columns, dates and timestamps from their own kinds or from text that
// parses, bytes in binary and blob columns, vector text in binary columns.
// NULL passes. Anything else is invalid input
// "Cannot store {} value {} in {} column '{}' (row {})".
Result<data::Value> value_for_column(const data::Value& v, storage::StorageTypeCode code, std::string_view column,
                                     uint64_t row);

// The column's DEFAULT for a statement that started at `now`.
data::Value evaluate_column_default(const storage::ColumnDefault& d, storage::StorageTypeCode code,
                                    std::chrono::system_clock::time_point now);

// The cell of an evaluated array as a value; timestamps and dates keep
// their kinds.
data::Value cell_value(const arrow::Array& array, int64_t row);

}  // namespace zarn::query

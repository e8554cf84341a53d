// The one rule by which a value given for a column becomes what the column
// holds. Only lossless conversions are made: an integer into a float column
// when the float is exactly that integer, an integral float into an integer
// column, timestamps and dates into their columns as their counts, byte
// strings into blob columns and back. Anything else is refused, so that no
// write road stores a value other than the one it was given.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

// The user-facing name of a value's kind ("int", "float", "str", "bytes",
// "vector", ...) and of a column's kind ("int64", "uint8", "float64", "str",
// "float32 vector", ...), as error messages show them.
std::string_view value_kind_label(const data::Value& value);
std::string_view column_kind_label(StorageTypeCode code);

// The value as a column of `code` holds it: Null stays Null; integer columns
// (timestamps and dates too) take Int64 values within the declared width
// (a uint64 column any value in [0, 2^64), as the Int64 of the same bits),
// float columns Float64, text columns String, byte-string and blob columns
// Binary or Blob only, vector columns FixedList. Invalid input "Cannot store {value
// kind} value {value} in column '{column}' ({column kind}) at row {row}"
// otherwise, with the reason when it is a range.
Result<data::Value> convert_for_column(data::Value value, StorageTypeCode code, std::string_view column,
                                       uint64_t row);

// What a stored cell of the column stands for: a uint64 column's Int64 cell
// is the UInt64 of the same bits; every other cell is itself.
inline data::Value stored_cell_value(data::Value cell, StorageTypeCode code) {
  if (code == type_code::kUInt64 && cell.kind() == data::ValueKind::Int64)
    return data::Value::uint64(static_cast<uint64_t>(cell.as_int64()));
  return cell;
}

// The kind a new column takes from its first value: none for Null and for
// kinds no column is made for.
std::optional<StorageTypeCode> natural_column_code(const data::Value& value);

}  // namespace zarn::storage

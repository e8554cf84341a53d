// Column types: the public DataType, the one-byte StorageTypeCode of a table
// file's schema, and the codec and byte width of stored vectors.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "compute/vector_codec.h"

namespace zarn::storage {

// Public column type. The order is the serialized variant index.
enum class DataType : uint8_t {
  Null, Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, Float32, Float64,
  String, Binary, Json, Timestamp, Date, Array, Decimal, Float16Vector, Blob, Float32Vector,
  BFloat16Vector, Int8Vector, UInt8Vector, Bit1Vector, TurboQuant2Vector, TurboQuant3Vector,
  TurboQuant4Vector,
};
inline constexpr int kDataTypeCount = 29;

// The integer kinds whose every value an int64 holds (all but UInt64), and
// the float kinds.
inline bool is_int64_range_type(DataType t) {
  switch (t) {
    case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32:
      return true;
    default:
      return false;
  }
}
inline bool is_float_type(DataType t) { return t == DataType::Float32 || t == DataType::Float64; }

// The kind's name, as written in JSON ("Int64", "Float32Vector", ...).
std::string_view data_type_name(DataType t);
std::optional<DataType> data_type_from_name(std::string_view name);

using compute::kNoCodec;
using compute::VectorCodec;

// The one-byte column type stored in a table file's schema (0 to 26).
using StorageTypeCode = uint8_t;
namespace type_code {
inline constexpr StorageTypeCode kUntyped = 0;      // every value reads as 0
inline constexpr StorageTypeCode kBool = 1;
inline constexpr StorageTypeCode kInt8 = 2;         // 2..9: integers, held alike as i64
inline constexpr StorageTypeCode kInt64 = 5;
inline constexpr StorageTypeCode kUInt64 = 9;      // its i64 cells hold the value's 64 bits
inline constexpr StorageTypeCode kFloat32 = 10;     // 10, 11: stored as f64
inline constexpr StorageTypeCode kFloat64 = 11;
inline constexpr StorageTypeCode kString = 12;
inline constexpr StorageTypeCode kBinary = 13;
inline constexpr StorageTypeCode kStringDict = 14;
inline constexpr StorageTypeCode kTimestamp = 15;
inline constexpr StorageTypeCode kDate = 16;
inline constexpr StorageTypeCode kFloat32Vector = 17;
inline constexpr StorageTypeCode kFloat16Vector = 18;
inline constexpr StorageTypeCode kBlob = 19;
inline constexpr StorageTypeCode kBFloat16Vector = 20;  // 20..26: quantized vectors
inline constexpr StorageTypeCode kTurboQuant4Vector = 26;
inline constexpr StorageTypeCode kMax = 26;
}  // namespace type_code

inline bool is_valid_type_code(uint8_t code) { return code <= type_code::kMax; }
inline bool is_integer_code(StorageTypeCode c) { return c >= 2 && c <= 9; }
// Stored as 64-bit signed integers: the integers, timestamps and dates.
inline bool is_int64_code(StorageTypeCode c) {
  return is_integer_code(c) || c == type_code::kTimestamp || c == type_code::kDate;
}
// Stored as 64-bit floats.
inline bool is_float_code(StorageTypeCode c) { return c == type_code::kFloat32 || c == type_code::kFloat64; }
// Stored as eight-byte numbers: either of the above.
inline bool is_eight_byte_code(StorageTypeCode c) { return is_int64_code(c) || is_float_code(c); }
inline bool is_quantized_code(StorageTypeCode c) { return c >= 20 && c <= 26; }

// The DataType the table storage backend sees for a stored code (code 0 is
// String, code 17 is Binary, codes 2..8 Int64, code 9 UInt64). Codes above 26
// answer Null.
DataType data_type_of_code(StorageTypeCode code);

// The storage code given to a column added with this DataType.
StorageTypeCode code_for_data_type(DataType t);

// The storage code of a column declared with this DataType by a statement:
// every integer width, signed or not, and a 4-byte float get their own code,
// so that the column refuses a value it cannot hold as the row API's
// columns of that kind do; other types as code_for_data_type.
StorageTypeCode declared_column_code(DataType t);

// The vector codec byte of a storage code, kNoCodec when it has none.
uint8_t vector_codec_of_type(StorageTypeCode code);

using compute::vector_row_byte_width;

}  // namespace zarn::storage

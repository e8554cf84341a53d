/*
 * Translates between the public DataType, its name, the one-byte storage code and the vector codec
 * byte, using fixed tables and switches. The type and code mappings are not inverses: several
 * types share a code and several codes give the same type, so Int8 becomes code 5 and comes back
 * as Int64. Input outside a mapping gets a fallback value or an empty optional.
 */
#include "storage/file/format/column_types.h"

#include <bit>

namespace zarn::storage {

namespace {

// Indexed by the enum's value, so the order must follow DataType exactly; lookups in both
// directions rely on it.
constexpr std::array<std::string_view, kDataTypeCount> kDataTypeNames = {
    "Null", "Bool", "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64",
    "Float32", "Float64", "String", "Binary", "Json", "Timestamp", "Date", "Array", "Decimal",
    "Float16Vector", "Blob", "Float32Vector", "BFloat16Vector", "Int8Vector", "UInt8Vector",
    "Bit1Vector", "TurboQuant2Vector", "TurboQuant3Vector", "TurboQuant4Vector",
};

using DT = DataType;
constexpr std::array<DataType, 27> kCodeToDataType = {
    DT::String,   DT::Bool,      DT::Int64,          DT::Int64,      DT::Int64,
    DT::Int64,    DT::Int64,     DT::Int64,          DT::Int64,      DT::UInt64,
    DT::Float64,  DT::Float64,   DT::String,         DT::Binary,     DT::String,
    DT::Timestamp, DT::Date,     DT::Binary,         DT::Float16Vector, DT::Blob,
    DT::BFloat16Vector, DT::Int8Vector, DT::UInt8Vector, DT::Bit1Vector, DT::TurboQuant2Vector,
    DT::TurboQuant3Vector, DT::TurboQuant4Vector,
};

// Indexed by code - 17. The blob code 19 lies inside the range and lands on 255, while code 20
// lands on index 3, codec 2.
constexpr std::array<uint8_t, 10> kCodecFrom17 = {0, 1, 255, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

std::string_view data_type_name(DataType t) {
  auto i = static_cast<size_t>(t);
  return i < kDataTypeNames.size() ? kDataTypeNames[i] : std::string_view("Null");
}

std::optional<DataType> data_type_from_name(std::string_view name) {
  for (size_t i = 0; i < kDataTypeNames.size(); ++i)
    if (kDataTypeNames[i] == name) return static_cast<DataType>(i);
  return std::nullopt;
}

DataType data_type_of_code(StorageTypeCode code) {
  return code < kCodeToDataType.size() ? kCodeToDataType[code] : DataType::Null;
}

// Types without a case, among them the unsigned integers, Json, Array and Decimal, get the string
// code 12.
StorageTypeCode code_for_data_type(DataType t) {
  switch (t) {
    case DT::Bool: return 1;
    case DT::Int8: case DT::Int16: case DT::Int32: case DT::Int64: return 5;
    case DT::Float32: case DT::Float64: return 11;
    case DT::Binary: return 13;
    case DT::Timestamp: return 15;
    case DT::Date: return 16;
    case DT::Float32Vector: return 17;
    case DT::Float16Vector: return 18;
    case DT::Blob: return 19;
    case DT::BFloat16Vector: return 20;
    case DT::Int8Vector: return 21;
    case DT::UInt8Vector: return 22;
    case DT::Bit1Vector: return 23;
    case DT::TurboQuant2Vector: return 24;
    case DT::TurboQuant3Vector: return 25;
    case DT::TurboQuant4Vector: return 26;
    default: return 12;
  }
}

// Lists only the types whose code differs from code_for_data_type: UInt32 gives 8 here but 12
// there, Float32 gives 10 instead of 11.
StorageTypeCode declared_column_code(DataType t) {
  switch (t) {
    case DT::Int8: return 2;
    case DT::Int16: return 3;
    case DT::Int32: return 4;
    case DT::UInt8: return 6;
    case DT::UInt16: return 7;
    case DT::UInt32: return 8;
    case DT::UInt64: return 9;
    case DT::Float32: return 10;
    default: return code_for_data_type(t);
  }
}

uint8_t vector_codec_of_type(StorageTypeCode code) {
  // The range test keeps the index within 0 to 9.
  if (code < 17 || code > 26) return kNoCodec;
  return kCodecFrom17[code - 17];
}

}  // namespace zarn::storage

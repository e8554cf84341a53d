// Arrow arrays of the columns a mapped read decoded: where storage types meet
// Arrow types. Timestamps and dates get their Arrow types, text may become a
// dictionary array, blob cells are resolved to their bytes, and vectors of
// every encoding become fixed-size lists of 32-bit floats.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "storage/file/format/column_data.h"

namespace arrow {
class Array;
class DataType;
class Field;
}  // namespace arrow

namespace zarn::storage {

// What one mapped read hands to the conversion of its columns.
struct MmapConversion {
  std::span<const std::pair<std::string, StorageTypeCode>> schema_columns;
  std::span<const ColumnData> columns;                // one per output column
  std::span<const std::vector<uint8_t>> null_flags;  // per output column, one byte per row, 1 = NULL
  uint64_t rows = 0;
  bool dictionary_strings = false;  // text may come out as a dictionary array
  std::string table_path;           // the blob files lie beside it
  // A column held in its dictionary form comes out as a dictionary array
  // (else as plain text).
  bool keep_dictionaries = false;
  // The same columns when the caller gives them up: 8-byte integer and float
  // values, and the bytes of texts without NULLs, are then taken over by
  // their arrays instead of copied (and left empty here).
  std::span<ColumnData> adoptable = {};
};

struct ArrowColumn {
  std::shared_ptr<arrow::Field> field;
  std::shared_ptr<arrow::Array> array;
};

// The field (the schema column's name, nullable) and array of one output
// column, `rows` long; rows the decoded column lacks are NULL. Errors of
// vector decoding and blob reads are returned; a text or binary column whose
// offsets leave its data is invalid data.
Result<ArrowColumn> mmap_column_to_arrow(const MmapConversion& c, size_t output, size_t schema_column);

// A LargeUtf8 array of rows [start, end) of a String column, each value
// checked as UTF-8 (an invalid value becomes the empty text).
Result<std::shared_ptr<arrow::Array>> large_utf8_from_offsets(const ColumnData::String& column, uint64_t start,
                                                              uint64_t end);

// The Arrow type reads give a column whose cells are 64-bit integers:
// timestamps as microsecond timestamps, dates as date32, a uint64 column's
// cells as UInt64 (the same bits), every other code as Int64.
std::shared_ptr<arrow::DataType> integer_cells_arrow_type(StorageTypeCode code);

// The Arrow type an empty read gives a storage code: booleans, 64-bit
// integers, 64-bit floats, and UTF-8 text for every other code.
std::shared_ptr<arrow::DataType> empty_read_arrow_type(StorageTypeCode code);

}  // namespace zarn::storage

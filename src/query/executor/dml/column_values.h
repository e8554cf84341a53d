// What a value becomes in a column of a given storage type, for SQL INSERT
// and UPDATE: the row API's rule, so that a statement never stores a value
// other than the one it was given and refuses what every other road refuses. Also the stored DEFAULT of a column
// as a value of its type.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.h"
#include "data/value.h"
#include "storage/api/schema.h"
#include "storage/file/format/column_types.h"

namespace arrow {
class Array;
}
namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// The value as the column stores it, by the row API's one rule
// (storage::convert_for_column: lossless conversions only, refusals naming
// the column, the row and both kinds), after the readings SQL needs: text
// that parses as a date, a timestamp or a vector for such columns, the bytes
// of a vector literal (float32 elements) as the vector for vector columns
// (the column checks its length as it does the row API's), a date
// for a timestamp column, and in text columns the text of numbers, truth
// values and JSON. NULL passes. Dates, timestamps and blobs keep their kinds.
Result<data::Value> value_for_column(const data::Value& v, storage::StorageTypeCode code, std::string_view column,
                                     uint64_t row);

// A vector as a cell update of a float16 or quantized column holds it: what
// its codec gives back, as a read of the stored row would (the pending cell
// is read as it is until the rows are written again). Other values as given.
Result<data::Value> vector_cell_as_stored(data::Value v, storage::StorageTypeCode code);

// The vectors a statement writes, against the length of each vector column:
// the length of the vectors the table holds, or, while it holds none, of the
// statement's first. Invalid input "Vector column '{}' dimension mismatch:
// expected {}, got {} at row {}", as the row API refuses the same vector.
// Values of other columns pass.
class VectorLengths {
 public:
  VectorLengths(storage::TableStorage& table, const storage::TableSchema& schema) : table_(table), schema_(schema) {}
  Status check(const std::string& column, const data::Value& v, uint64_t row);

 private:
  storage::TableStorage& table_;
  const storage::TableSchema& schema_;
  std::unordered_map<std::string, uint32_t> lengths_;
};

// The column's DEFAULT for a statement that started at `now`.
data::Value evaluate_column_default(const storage::ColumnDefault& d, storage::StorageTypeCode code,
                                    std::chrono::system_clock::time_point now);

// The cell of an evaluated array as a value; timestamps and dates keep
// their kinds.
data::Value cell_value(const arrow::Array& array, int64_t row);

}  // namespace zarn::query

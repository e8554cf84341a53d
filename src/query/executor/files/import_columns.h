// The columns of an imported file (Parquet, or the nested values of
// newline-delimited JSON) in the kinds the engine holds, decided column by
// column before any row is stored or shown, so that no value is read as
// NULL or in the wrong unit:
//
// - timestamps of any unit become microseconds (the engine's count), half
//   floats float32, 64-bit dates 32-bit ones, fixed-size binary binary,
//   dictionaries their values;
// - decimals, times, durations ("90 ms") and intervals become their exact
//   text;
// - structs, maps, unions and lists of anything but numbers become JSON
//   text: objects for structs, arrays for lists, arrays of {"key", "value"}
//   objects for maps, with leaves that have no JSON kind as their text.
//
// A column whose values no kind holds exactly (timestamps finer than a
// microsecond, out of range once counted in microseconds, dates that are
// not whole days) is refused, naming it.
#pragma once

#include <arrow/api.h>

#include <memory>
#include <string_view>

#include "common/result.h"

namespace zarn::query::files {

// Invalid data "{format} column '{}' ({arrow type}) cannot be imported
// exactly: {} (file '{}')" for a refused column (`format` "Parquet",
// "JSON").
Result<std::shared_ptr<arrow::RecordBatch>> batch_in_engine_kinds(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                  std::string_view format, std::string_view file);

}  // namespace zarn::query::files

// The values of one window function over every partition of a batch: one
// optional Int64 or Float64 value per input row, at the row's position.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

struct Partitioning;

struct WindowCall {
  std::string name;               // upper case, one of the accepted names
  std::vector<std::string> args;  // argument texts as written
  bool ordered = false;           // the OVER clause has ORDER BY items
};

// True for the Float64 functions and for value functions over a float
// column.
bool window_output_is_float(const WindowCall& call, const arrow::RecordBatch& batch);

Result<std::shared_ptr<arrow::Array>> window_values(const WindowCall& call, const Partitioning& partitioning,
                                                    const arrow::RecordBatch& batch);

}  // namespace zarn::query

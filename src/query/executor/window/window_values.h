// The values of one window function over every partition of a batch: one
// optional Int64 or Float64 value per input row, at the row's position;
// LAG, LEAD, FIRST_VALUE, LAST_VALUE, NTH_VALUE, MIN and MAX over a
// non-numeric column (text, dates, timestamps, booleans) give the column's
// own values in its own kind, MIN and MAX comparing as plain MIN and MAX
// do. SUM, AVG and RUNNING_SUM read booleans as 0 and 1 and fail over
// other non-numeric kinds with plain SUM's and AVG's "{} requires numeric
// column".
//
// SUM, AVG, COUNT, MIN, MAX, FIRST_VALUE, LAST_VALUE and NTH_VALUE read
// each row's frame (frames.h); the aggregates skip NULLs (MIN and MAX skip
// NaN too) and give NULL over a frame without a value, COUNT 0. Each
// partition is one pass with a sliding fold, whatever the frame. The other
// functions read positions and peers only; RUNNING_SUM is the running
// total in window order, 0 before the first value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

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
  std::optional<sql::WindowFrame> frame;  // as written, checked
};

// True for the Float64 functions and for value functions over a float
// column.
bool window_output_is_float(const WindowCall& call, const arrow::RecordBatch& batch);

Result<std::shared_ptr<arrow::Array>> window_values(const WindowCall& call, const Partitioning& partitioning,
                                                    const arrow::RecordBatch& batch);

}  // namespace zarn::query

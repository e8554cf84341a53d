// The frame shared by the SQL function families: the call being evaluated,
// its arguments evaluated over the batch, typed views of argument arrays,
// row-wise result building and the bound on one text value.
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

struct FunctionCall {
  const arrow::RecordBatch& batch;
  std::string name;  // upper-cased, as called
  const std::vector<sql::SqlExpr>& args;

  int64_t rows() const { return batch.num_rows(); }
  // Argument i evaluated over the batch (a dictionary-encoded text decoded,
  // so that functions see one text kind whatever the storage).
  Result<ArrayPtr> arg(size_t i) const;
  // Every argument in order; the first error is returned.
  Result<std::vector<ArrayPtr>> all_args() const;
};

// Typed views: null when the array is of another kind.
const arrow::StringArray* text_array(const ArrayPtr& a);
const arrow::Int64Array* int64_array(const ArrayPtr& a);
const arrow::DoubleArray* float64_array(const ArrayPtr& a);

// The row's number from an Int64 (converted) or Float64 array.
std::optional<double> number_at(const ArrayPtr& a, int64_t row);

// The largest text one function may build for one row; larger results are
// refused with an error rather than exhausting memory.
size_t max_text_value_bytes();
void set_max_text_value_bytes(size_t bytes);
// Invalid input "{NAME} result of {bytes} bytes exceeds the limit of {limit} bytes".
Status check_text_size(std::string_view function, uint64_t bytes);

// A text a function builds (REPEAT, SPACE, padding) is held until the
// statement ends: its bytes draw on the statement's memory budget, and a
// statement cancelled meanwhile stops here. Budget error: "query memory
// budget exceeded: {function} results would use ..." (out of memory).
Status charge_text_result(std::string_view function, uint64_t bytes);

}  // namespace zarn::query

// The result of one statement: a batch of rows, an empty result that still
// has a shape, or a count of affected rows. Every executing operation ends in
// one; callers outside the executor turn it into their own answers.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "common/result.h"

namespace arrow {
class RecordBatch;
class Schema;
}  // namespace arrow

namespace zarn::query {

struct ExecutionResult {
  struct Batch { std::shared_ptr<arrow::RecordBatch> batch; };
  struct Empty { std::shared_ptr<arrow::Schema> schema; };
  struct RowsAffected { int64_t count = 0; };

  std::variant<Batch, Empty, RowsAffected> value;

  static ExecutionResult of_batch(std::shared_ptr<arrow::RecordBatch> b) { return {Batch{std::move(b)}}; }
  static ExecutionResult empty(std::shared_ptr<arrow::Schema> s) { return {Empty{std::move(s)}}; }
  static ExecutionResult rows_affected(int64_t n) { return {RowsAffected{n}}; }

  template <class T> const T* as() const { return std::get_if<T>(&value); }
};

// Batch: itself; Empty: a zero-row batch of the schema; RowsAffected(n): one
// row with the single non-nullable Int64 column "result" holding n.
Result<std::shared_ptr<arrow::RecordBatch>> execution_result_to_batch(ExecutionResult result);

}  // namespace zarn::query

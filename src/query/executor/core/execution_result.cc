/*
 * Turns each of the three kinds of statement result into a record batch, so that callers can treat
 * them alike.
 */
#include "query/executor/core/execution_result.h"

#include <arrow/api.h>

#include "common/arrow_support.h"

namespace zarn::query {

Result<std::shared_ptr<arrow::RecordBatch>> execution_result_to_batch(ExecutionResult result) {
  if (auto* b = std::get_if<ExecutionResult::Batch>(&result.value)) return std::move(b->batch);
  if (auto* e = std::get_if<ExecutionResult::Empty>(&result.value)) {
    auto made = arrow::RecordBatch::MakeEmpty(e->schema);
    if (!made.ok()) return invalid_data("{}", made.status().ToString());
    return *made;
  }
  // Batch and Empty have returned by now, which leaves RowsAffected for std::get to find; a count
  // of 3 becomes one row holding 3.
  int64_t n = std::get<ExecutionResult::RowsAffected>(result.value).count;
  arrow::Int64Builder builder;
  std::shared_ptr<arrow::Array> column;
  arrow::Status st = builder.Append(n);
  if (st.ok()) st = builder.Finish(&column);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  auto schema = arrow::schema({arrow::field("result", arrow::int64(), false)});
  return arrow::RecordBatch::Make(schema, 1, {column});
}

}  // namespace zarn::query

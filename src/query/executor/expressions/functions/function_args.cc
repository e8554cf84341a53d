/*
 * Supplies the SQL functions with evaluated arguments, typed views of them and limits on the text
 * they build. The text size limit is one process-wide value, while the memory charge goes to the
 * running statement.
 */
#include "query/executor/expressions/functions/function_args.h"

#include <atomic>

#include "common/tasks/query_memory.h"
#include "common/tasks/cancel.h"
#include "query/executor/expressions/evaluator.h"

namespace zarn::query {

namespace {
// 256 MiB by default. Atomic, so it can be set while other threads read it.
std::atomic<size_t> g_max_text_bytes{size_t(256) << 20};
}

Result<ArrayPtr> FunctionCall::arg(size_t i) const {
  // An index past the end makes at() throw instead of returning an error Result.
  ZARN_ASSIGN_OR_RETURN(auto a, evaluate_expr(batch, args.at(i)));
  return decode_dictionary(a);
}

Result<std::vector<ArrayPtr>> FunctionCall::all_args() const {
  std::vector<ArrayPtr> out;
  for (size_t i = 0; i < args.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(auto a, arg(i));
    out.push_back(std::move(a));
  }
  return out;
}

// The view does not own the array: it is valid only while the ArrayPtr, or another owner, keeps
// the array alive.
const arrow::StringArray* text_array(const ArrayPtr& a) {
  return a && a->type_id() == arrow::Type::STRING ? static_cast<const arrow::StringArray*>(a.get()) : nullptr;
}
const arrow::Int64Array* int64_array(const ArrayPtr& a) {
  return a && a->type_id() == arrow::Type::INT64 ? static_cast<const arrow::Int64Array*>(a.get()) : nullptr;
}
const arrow::DoubleArray* float64_array(const ArrayPtr& a) {
  return a && a->type_id() == arrow::Type::DOUBLE ? static_cast<const arrow::DoubleArray*>(a.get()) : nullptr;
}

std::optional<double> number_at(const ArrayPtr& a, int64_t row) {
  if (a->IsNull(row)) return std::nullopt;
  // Integers beyond 2^53 may lose precision as doubles.
  if (auto i = int64_array(a)) return double(i->Value(row));
  if (auto f = float64_array(a)) return f->Value(row);
  // Other array types read like NULL.
  return std::nullopt;
}

size_t max_text_value_bytes() { return g_max_text_bytes.load(); }
void set_max_text_value_bytes(size_t bytes) { g_max_text_bytes.store(bytes); }

Status check_text_size(std::string_view function, uint64_t bytes) {
  // Read once, so the test and the message use the same limit.
  const size_t limit = max_text_value_bytes();
  if (bytes > limit)
    return invalid_input("{} result of {} bytes exceeds the limit of {} bytes", function, bytes, limit);
  return ok_status();
}

Status charge_text_result(std::string_view function, uint64_t bytes) {
  // Checked first, so a cancelled statement is not charged.
  ZARN_TRY(check_cancelled());
  return charge_statement_memory(bytes, zarn::format("{} results", function), "build shorter texts");
}

}  // namespace zarn::query

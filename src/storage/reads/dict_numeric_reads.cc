/*
 * Answers a query that joins a string equality and a numeric comparison with AND, by checking the
 * arguments and handing one combined filter to the string match reader. Both columns must exist
 * and have fitting types, and the operator must be known, before that read starts; each failed
 * check returns its own error.
 */
#include "storage/reads/dict_numeric_reads.h"

#include <string>

#include "storage/reads/filtered/string_filter_reads.h"

namespace zarn::storage {

namespace {

// Types outside the list, String among them, are refused, so naming one column for both conditions
// always ends in an error.
bool is_numeric(DataType t) {
  switch (t) {
    case DataType::Int8: case DataType::Int16: case DataType::Int32: case DataType::Int64:
    case DataType::UInt8: case DataType::UInt16: case DataType::UInt32: case DataType::UInt64:
    case DataType::Float32: case DataType::Float64:
      return true;
    default:
      return false;
  }
}

// The match is on the exact text: "==", "!=" or "< " with a trailing space give none, which the
// caller turns into an error.
std::optional<ScanOperator> operator_of(std::string_view op) {
  if (op == "<") return ScanOperator::Lt;
  if (op == "<=") return ScanOperator::Le;
  if (op == "=") return ScanOperator::Eq;
  if (op == ">=") return ScanOperator::Ge;
  if (op == ">") return ScanOperator::Gt;
  return std::nullopt;
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> read_dict_numeric_filter(TableStorage& storage,
                                                                     std::string_view string_column,
                                                                     std::string_view value,
                                                                     std::string_view numeric_column, double constant,
                                                                     std::string_view op, uint64_t limit,
                                                                     uint64_t offset) {
  // Both lookups come before the type checks, so a missing numeric column is reported even when
  // the string column has the wrong type.
  const auto text_type = storage.has_column(string_column);
  if (!text_type) return not_found("String column: {}", string_column);
  const auto number_type = storage.has_column(numeric_column);
  if (!number_type) return not_found("Numeric column: {}", numeric_column);
  if (*text_type != DataType::String) return invalid_input("String filter requires string column");
  if (!is_numeric(*number_type)) return invalid_input("Numeric filter needs numeric column");
  // An operator outside the list would otherwise select every row or none.
  const auto comparison = operator_of(op);
  if (!comparison) return invalid_input("Unknown comparison operator: {}", op);
  // For 'Oslo' and ">" with 100 this holds city = 'Oslo' AND amount > 100; the names and the text
  // are copied into strings the filter owns.
  const ScanFilter filter = ScanFilter::both(
      ScanFilter::Compare{std::string(string_column), ScanOperator::Eq, ScanLiteral::from_string(std::string(value))},
      ScanFilter::Compare{std::string(numeric_column), *comparison, ScanLiteral::from_float(constant)});
  // The string equality picks the candidate rows; the number is read and
  // tested only for them.
  return read_string_match_window(storage, std::nullopt, string_column, value, filter,
                                  {std::string(string_column), std::string(numeric_column)}, limit, offset);
}

}  // namespace zarn::storage

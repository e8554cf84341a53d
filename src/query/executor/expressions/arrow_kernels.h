// Small Arrow helpers shared by the expression evaluator: kernel calls that
// answer with the engine's errors, dictionary decoding, column lookup and
// array builders.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include "common/result.h"

namespace zarn::query {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using BoolArrayPtr = std::shared_ptr<arrow::BooleanArray>;

// Runs the named Arrow compute function; a kernel failure is an invalid-data
// error carrying Arrow's own text.
Result<ArrayPtr> call_kernel(const std::string& name, const std::vector<arrow::Datum>& args,
                             const arrow::compute::FunctionOptions* options = nullptr);
Result<BoolArrayPtr> call_bool_kernel(const std::string& name, const std::vector<arrow::Datum>& args);

// The engine's dictionary-encoded strings: 32-bit signed keys, Utf8 values.
bool is_string_dictionary(const arrow::Array& array);
// The values of a dictionary array as a plain array of the value type;
// any other array is returned unchanged.
Result<ArrayPtr> decode_dictionary(const ArrayPtr& array);

// Column lookup: surrounding double quotes trimmed, then the exact name, the
// part after the first "." and the part after the last ".". Null when absent.
std::string trim_quotes(std::string_view name);
ArrayPtr find_column(const arrow::RecordBatch& batch, std::string_view name);
// Lookup for the predicate forms, absent: not found "Column: {}".
Result<ArrayPtr> predicate_column(const arrow::RecordBatch& batch, std::string_view name);

// Boolean arrays from per-row answers; `valid` (when given) marks non-null rows.
BoolArrayPtr make_bool_array(const std::vector<uint8_t>& values, const std::vector<uint8_t>* valid = nullptr);
BoolArrayPtr constant_boolean_array(int64_t length, bool value);

// Arrays of optional values (nullopt is NULL).
ArrayPtr make_int64_array(const std::vector<std::optional<int64_t>>& values);
ArrayPtr make_float64_array(const std::vector<std::optional<double>>& values);
ArrayPtr make_string_array(const std::vector<std::optional<std::string>>& values);

// True when the array has at least one null row.
inline bool has_nulls(const arrow::Array& a) { return a.null_count() > 0; }

// The Float text of a number ("3" for 3.0, "NaN", "inf").
std::string float_text(double v);

}  // namespace zarn::query

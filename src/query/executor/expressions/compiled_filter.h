// Range tests of a large Int64 column against a constant, run as machine
// code compiled for exactly that operator and constant. Compiled functions
// are cached per (operator, constant); a caller holds its function by shared
// ownership, so emptying the cache never frees code that is still running.
// Where compilation is unavailable the interpreted kernel gives the same
// answer.
#pragma once

#include <cstdint>
#include <memory>

#include <arrow/api.h>

#include "common/result.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// Columns with more values than this take the compiled filter.
inline constexpr int64_t kCompiledFilterMinRows = 100000;
inline constexpr size_t kCompiledFilterCacheCapacity = 64;

// out[i] = (values[i] op constant) for i < n; returns the number of matches.
using FilterFn = int64_t (*)(const int64_t* values, int64_t n, uint8_t* out);

class CompiledFilter {
 public:
  virtual ~CompiledFilter() = default;
  virtual FilterFn entry() const = 0;
};

// Compiles `values op constant` (op one of Eq..Ge); an error when the host
// has no code generator or the operator is not a comparison.
Result<std::shared_ptr<const CompiledFilter>> compile_filter_i64(sql::BinaryOperator op, int64_t constant);
// The cached function for (op, constant), compiled on a miss; a miss that
// finds the cache full empties it first.
Result<std::shared_ptr<const CompiledFilter>> cached_filter_i64(sql::BinaryOperator op, int64_t constant);
size_t filter_cache_size();
void clear_filter_cache();

// The same test without compiled code.
int64_t filter_i64_interpreted(const int64_t* values, int64_t n, sql::BinaryOperator op, int64_t constant,
                               uint8_t* out);

// The column (Int64, no nulls) against the constant through the compiled
// filter; not applicable when no compiled function can be had.
FastPath<BoolArrayPtr> run_filter_i64(const arrow::Int64Array& column, sql::BinaryOperator op, int64_t constant,
                                      bool mirrored);

// Boolean array from one byte per row (non-zero is true), no nulls.
BoolArrayPtr bool_array_from_bytes(const std::vector<uint8_t>& bytes);

}  // namespace zarn::query

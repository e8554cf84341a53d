// Arrow set-up the engine needs before its first use of compute kernels, and
// the bridge from Arrow's statuses to the engine's errors.
#pragma once

#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>

#include "common/result.h"

namespace zarn {

// Registers Arrow's compute kernels once per process (idempotent).
Status ensure_arrow_compute();

// Converts an Arrow status into the engine's error of the matching kind: for
// Arrow failures on input the caller handed over.
Error from_arrow(const arrow::Status& st);

// An Arrow failure while the engine builds or reads its own arrays: invalid
// data carrying Arrow's message.
Error arrow_invalid_data(const arrow::Status& st);

// The value of an Arrow result, or its failure as arrow_invalid_data.
template <class T>
Result<T> arrow_value(arrow::Result<T> r) {
  if (!r.ok()) return arrow_invalid_data(r.status());
  return std::move(r).ValueUnsafe();
}

}  // namespace zarn

// Returns arrow_invalid_data of a failed arrow::Status expression.
#define ZARN_TRY_ARROW(expr)                                                 \
  do {                                                                       \
    ::arrow::Status _zarn_ast = (expr);                                      \
    if (!_zarn_ast.ok()) return ::zarn::arrow_invalid_data(_zarn_ast);       \
  } while (0)

// ZARN_ASSIGN_OR_RETURN for an arrow::Result expression.
#define ZARN_ASSIGN_OR_RETURN_ARROW(lhs, expr) ZARN_ASSIGN_OR_RETURN(lhs, ::zarn::arrow_value(expr))

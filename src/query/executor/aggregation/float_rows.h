// Float arithmetic of a batch's columns (+ - * of Float64 columns without
// NULLs and number literals) run as short loops over blocks of rows that
// stay in the caches, in place of one Arrow array per operation: the fold
// of sums over such products spent more on making and filling the arrays
// than on the products. Each row's value is the evaluator's bit for bit:
// the same operations on the same operands in the same order, an Int64
// literal widened to the Float64 it converts to.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/sql_parser/ast.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

class FloatRows {
 public:
  // None unless `e` is made of Float64 columns of `batch` without NULLs,
  // number literals (an Int64 or Float64, negated or in parentheses) and +
  // - * with parentheses, every operation with a column on one side at
  // least (arithmetic of literals alone is the evaluator's exact decimal
  // kind), and at most a few operands waiting at once.
  static std::optional<FloatRows> compile(const sql::SqlExpr& e, const storage::ScanBatch& batch);

  // The values of rows [0, rows) of the batch it was compiled for.
  void run(uint64_t rows, double* out) const;

 private:
  enum class Kind : uint8_t { Column, Number, Add, Sub, Mul };
  struct Step {
    Kind kind;
    const double* column = nullptr;
    double number = 0.0;
  };
  // Whether the steps of `e` were appended; `has_column` tells whether it
  // reads a column.
  bool add_steps(const sql::SqlExpr& e, const storage::ScanBatch& batch, bool& has_column, int depth);

  std::vector<Step> steps_;  // in postfix order
  size_t depth_ = 0;         // the most operands waiting at once
};

}  // namespace zarn::query

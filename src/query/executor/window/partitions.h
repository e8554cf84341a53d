// Rows of one batch cut into window partitions and put in window order.
//
// Rows share a partition exactly when their PARTITION BY values are equal
// (NULL is a value of its own; every kind compared by value). Within a
// partition rows are ordered by the ORDER BY keys (NULLs last ascending and
// first descending, NaN after every number), ties keeping input order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {

struct SortKey {
  std::shared_ptr<arrow::Array> column;
  bool descending = false;
};

struct Partitioning {
  // Partitions in the order of their first rows, each in window order.
  std::vector<std::vector<int64_t>> partitions;
  std::vector<SortKey> keys;

  // True when rows a and b are equal on every sort key (always true
  // without keys).
  bool peers(int64_t a, int64_t b) const;
};

// PARTITION BY and ORDER BY names that the batch lacks are skipped.
Result<Partitioning> partition_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                    const std::vector<std::string>& partition_by,
                                    const std::vector<sql::OrderByClause>& order_by);

}  // namespace zarn::query

// Rows of one batch cut into window partitions and put in window order.
//
// Rows share a partition exactly when their PARTITION BY values are equal
// (NULL is a value of its own; every kind compared by value). Within a
// partition rows are ordered by the ORDER BY keys (NULLs where NULLS FIRST
// or LAST puts them, else last ascending and first descending; NaN after
// every number, -0.0 equal to 0.0), ties keeping input order. Partitions are sorted on the data-parallel pool, each on its
// own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
  bool nulls_first = false;
};

struct Partitioning {
  // Every row once, partition after partition (partitions in the order of
  // their first rows), each partition in window order. Partition k holds
  // rows[starts[k] .. starts[k + 1]).
  std::vector<int64_t> rows;
  std::vector<int64_t> starts{0};
  std::vector<SortKey> keys;

  size_t count() const { return starts.size() - 1; }
  std::span<const int64_t> partition(size_t k) const {
    return {rows.data() + starts[k], static_cast<size_t>(starts[k + 1] - starts[k])};
  }

  // True when rows a and b are equal on every sort key (always true
  // without keys).
  bool peers(int64_t a, int64_t b) const;

  // Whether the row at `at` (a place in `rows`, not a partition's first) is
  // a peer of the row just before it. Read from `tied` when the keys were
  // compared as words, else by comparing the two rows' values.
  bool tied_to_previous(const int64_t* at) const {
    return tied.empty() ? peers(at[-1], at[0]) : tied[static_cast<size_t>(at - rows.data())] != 0;
  }

  // Per place in `rows`: 1 when its row is a peer of the row before it in
  // its partition; empty when a key has no word form (texts, decimals).
  std::vector<uint8_t> tied;
};

// PARTITION BY and ORDER BY names that the batch lacks are skipped. With
// `first`, each partition keeps only its first `first` rows in window order
// (for a ROW_NUMBER bound); the other rows are in no partition.
Result<Partitioning> partition_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                    const std::vector<std::string>& partition_by,
                                    const std::vector<sql::OrderByClause>& order_by,
                                    std::optional<uint64_t> first = std::nullopt);

}  // namespace zarn::query

// Matched row positions to a joined batch, and the cross join.
//
// The join layout: the left input's fields unchanged, then the right
// input's fields other than the right key, nullable, a name already placed
// taking the suffix "_right" (once, not tested again).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace arrow {
class Array;
class DataType;
class Schema;
class RecordBatch;
}  // namespace arrow

namespace zarn::query {
class AggregationBudget;
}

namespace zarn::query::joins {

// An absent right partner in an optional position list.
inline constexpr uint32_t kNoRow = UINT32_MAX;

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// What a following stage keeps of each piece of a join's output (its WHERE
// and the columns it reads), applied piece by piece so that the whole joined
// batch is never held: pieces may be shaped side by side, their answers are
// put together in output order. Each piece has the join layout; every
// piece's answer must have one schema.
using JoinOutputShaper = std::function<Result<BatchPtr>(BatchPtr)>;

// A consumer that folds a join's rows as they are formed instead of having
// them put together: `fold(k, rows)` runs on the pool, pieces in any order,
// with piece k's rows in the join layout (k counts from 0 in output
// order); `close(k)` runs on the joining thread in piece order once piece k
// is folded, so that what is merged there keeps the output's row order. A
// join handed one answers no batch (null); a road that forms its rows
// whole hands them over as piece 0.
struct JoinPieceFold {
  std::function<Status(size_t, BatchPtr)> fold;
  std::function<Status(size_t)> close;
  // Pieces that grow on their way (through further joins): taken as a
  // shaper's are, of the shaped size and one a worker at a time.
  bool small_pieces = false;
  // The joined layout's columns the fold takes (positions as
  // assemble_join_columns reads them; empty: all). Only the roads that form
  // the rows piece by piece leave the others out: a road that forms them
  // whole hands over every column.
  std::vector<int> columns;
};

// One entry per result row in each list; `right` entries may be kNoRow
// (nulls in every right column). A side's columns are reused when its
// list is exactly 0..n-1. Columns are gathered in parallel.
Result<BatchPtr> assemble_join_output(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                      const std::vector<uint32_t>& left_rows, const std::vector<uint32_t>& right_rows);

// The same from position lists in pieces, one after the other (piece k's
// rows follow piece k-1's): the pieces are copied side by side into the
// gather's positions, never put together first, and a side whose pieces
// are exactly 0..n-1 keeps its columns.
struct PositionPiece {
  const std::vector<uint32_t>* left;
  const std::vector<uint32_t>* right;
};
Result<BatchPtr> assemble_join_output(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                      const std::vector<PositionPiece>& pieces);

// Only the layout's columns at `columns` (positions among the left's, then
// the right's other than the right key), in that order: a stage that keeps
// a few of the joined columns gathers no others.
Result<BatchPtr> assemble_join_columns(const BatchPtr& left, const BatchPtr& right, const std::string& right_key,
                                       const std::vector<uint32_t>& left_rows,
                                       const std::vector<uint32_t>& right_rows, const std::vector<int>& columns);

// The array gathered at the positions, kNoRow giving NULL.
Result<std::shared_ptr<arrow::Array>> take_rows(const std::shared_ptr<arrow::Array>& array,
                                                const std::vector<uint32_t>& rows);

// Every column of the batch gathered at the positions (no kNoRow).
Result<BatchPtr> take_batch_rows(const BatchPtr& batch, const std::vector<uint32_t>& rows);

// All pairs, left-major. Errors (invalid data): "JOIN result cardinality
// exceeds the platform addressable range", the 32-bit offset capacity
// message for text and binary columns, and, with a budget, the budget's
// error when the product's rows would pass it (charged before anything is
// allocated).
Result<BatchPtr> cross_join(const BatchPtr& left, const BatchPtr& right, AggregationBudget* budget);

// The batches one after the other under `schema` (each batch's columns
// must have the schema's types; nullability is the schema's).
Result<BatchPtr> concat_batches(const std::shared_ptr<arrow::Schema>& schema, const std::vector<BatchPtr>& parts);

// Column c of the result is column c of every batch, one after the other
// (the batches agree on the columns' types). Columns of fixed-width values
// without NULLs are copied side by side, piece by piece, into one buffer of
// the engine's pool; the others are put together by Arrow.
Result<std::vector<std::shared_ptr<arrow::Array>>> concat_columns(const std::vector<BatchPtr>& batches);

// A column of `rows` NULLs of the type.
Result<std::shared_ptr<arrow::Array>> null_column(const std::shared_ptr<arrow::DataType>& type, int64_t rows);

// The schema with every field nullable (no metadata).
std::shared_ptr<arrow::Schema> nullable_schema(const arrow::Schema& schema);

// The batch without the columns of that exact name.
Result<BatchPtr> drop_named_columns(const BatchPtr& batch, const std::vector<std::string>& names);

// The batch with a non-nullable UInt64 column 0..n-1 of that name appended.
Result<BatchPtr> append_row_id_column(const BatchPtr& batch, const std::string& name);

// An estimate of the bytes one row of the batch holds (fixed widths plus the
// average of variable-width data), used to charge joined rows.
uint64_t bytes_per_row(const arrow::RecordBatch& batch);

}  // namespace zarn::query::joins

// The right input of an INNER equality join built once into a key table and
// then probed by pieces of left rows as they come, instead of a table built
// per call. A piece gives the rows the hash join gives when it probes with
// its left rows (ascending left row, each row's partners in ascending right
// row; columns: the left's, then the right's other than the right key), so
// the pieces of a left input probed one after the other give the rows of
// that input joined whole, in the same order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/joins/hashing/hash_table.h"
#include "query/executor/joins/hashing/key_hash.h"
#include "query/executor/joins/join_output.h"

namespace zarn::query::joins {

class BuiltRightSide {
 public:
  // Keys pair by position (`left_keys[i]` with `right_keys[i]`); the first
  // right key leaves the layout. Errors (not found): "Right join key '{}'
  // not found"; invalid data past the 32-bit row positions.
  static Result<std::unique_ptr<BuiltRightSide>> make(BatchPtr right, std::vector<std::string> left_keys,
                                                      std::vector<std::string> right_keys);
  BuiltRightSide(const BuiltRightSide&) = delete;
  BuiltRightSide& operator=(const BuiltRightSide&) = delete;

  // The joined rows of a piece of left rows (any thread; the table is only
  // read). Errors: "Left join key '{}' not found" (not found), a cancelled
  // statement's.
  Result<BatchPtr> probe(const BatchPtr& left) const;

  int64_t rows() const { return right_->num_rows(); }

  // From now on a piece's rows hold only the joined layout's columns at
  // `columns` (positions among the left's, then the right's kept), in that
  // order; the others are never gathered. Set before probing starts.
  void keep_columns(std::vector<int> columns) { columns_ = std::move(columns); }

 private:
  BuiltRightSide(BatchPtr right, std::vector<std::string> left_keys, std::string right_key)
      : right_(std::move(right)), left_keys_(std::move(left_keys)), right_key_(std::move(right_key)) {}

  BatchPtr right_;
  std::vector<std::string> left_keys_;
  std::string right_key_;
  std::vector<KeyCells> cells_;  // the first key's, then the further keys'; the table points into it
  std::vector<KeyCells> extra_;
  std::unique_ptr<KeyHashTable> table_;
  std::vector<int> columns_;  // empty: every column of the layout
};

}  // namespace zarn::query::joins

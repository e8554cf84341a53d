/*
 * Reads the right key columns once into a hash table, then joins each batch of left rows against
 * it. A probe first collects its matches as two position lists, where the same index in both names
 * one left row and its right partner, and gathers column data only at the end. The key cells of
 * left and right must be made in the same key order, since the first pair goes through the table
 * and the others are compared along with it.
 */
#include "query/executor/joins/hashing/built_side.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/joins/hashing/hash_join.h"
#include "query/executor/joins/hashing/probe_loop.h"
#include "query/executor/joins/join_settings.h"

namespace zarn::query::joins {

Result<std::unique_ptr<BuiltRightSide>> BuiltRightSide::make(BatchPtr right, std::vector<std::string> left_keys,
                                                             std::vector<std::string> right_keys) {
  if (right->num_rows() >= kNoRow) return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  // Reads the first right key before the loop, so the caller must pass at least one.
  std::unique_ptr<BuiltRightSide> side(new BuiltRightSide(std::move(right), std::move(left_keys), right_keys[0]));
  for (size_t i = 0; i < right_keys.size(); ++i) {
    auto column = column_named(*side->right_, right_keys[i]);
    if (!column) return not_found("Right join key '{}' not found", right_keys[i]);
    ZARN_ASSIGN_OR_RETURN(KeyCells cells, KeyCells::make(column));
    (i == 0 ? side->cells_ : side->extra_).push_back(std::move(cells));
  }
  // Built only once both vectors are full, because the table points into them and a later
  // push_back could move their elements. They live in the heap object, so handing the unique_ptr
  // on leaves them in place.
  side->table_ = std::make_unique<KeyHashTable>(side->cells_[0], &side->extra_, true, sparse_key_slots_enabled());
  return side;
}

Result<BatchPtr> BuiltRightSide::probe(const BatchPtr& left) const {
  if (left->num_rows() >= kNoRow) return invalid_data("JOIN result cardinality exceeds the platform addressable range");
  std::vector<KeyCells> keys, extra;
  for (size_t i = 0; i < left_keys_.size(); ++i) {
    auto column = column_named(*left, left_keys_[i]);
    if (!column) return not_found("Left join key '{}' not found", left_keys_[i]);
    ZARN_ASSIGN_OR_RETURN(KeyCells cells, KeyCells::make(column));
    (i == 0 ? keys : extra).push_back(std::move(cells));
  }
  const KeyCells& probe = keys[0];
  const int64_t n = probe.length();
  std::vector<uint32_t> lrows, rrows;
  // Most probe rows meet at most one partner.
  lrows.reserve(static_cast<size_t>(n));
  rrows.reserve(static_cast<size_t>(n));
  // The forms read without a hash go a stretch at a time, the statement's
  // cancellation looked at between stretches; the others row by row.
  constexpr int64_t kStretch = 4096;
  bool stretched = false;
  // With 10000 left rows the stretches are 0 to 4096, 4096 to 8192 and 8192 to 10000.
  for (int64_t from = 0; from < n; from += kStretch) {
    ZARN_TRY(check_cancelled());
    stretched = table_->append_matches(probe, extra, from, std::min(n, from + kStretch), lrows, rrows);
    if (!stretched) break;
  }
  // Starts again from row 0, which relies on a refused stretch having appended nothing. An empty
  // left batch also comes here and yields no pairs.
  if (!stretched)
    ZARN_TRY(probe_matches(*table_, probe, extra, 0, n, /*prefetch_build_rows=*/true, [&](int64_t p, uint32_t b) {
      lrows.push_back(static_cast<uint32_t>(p));
      rrows.push_back(b);
    }));
  if (!columns_.empty()) return assemble_join_columns(left, right_, right_key_, lrows, rrows, columns_);
  return assemble_join_output(left, right_, right_key_, lrows, rrows);
}

}  // namespace zarn::query::joins

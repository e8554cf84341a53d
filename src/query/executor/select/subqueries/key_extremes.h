// The least and greatest integer value per outer key, folded on the pool's
// workers: the outer rows' keys numbered through a bitmap of their range
// (a rank per word of 64), each inner row then landing in its key's slot
// without hashing or numbering the inner keys first. "Another row of the
// same key whose value differs from mine" is then the slot's least or
// greatest value against the outer row's own.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

#include "common/memory.h"
#include "common/rank_bitmap.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// Whether some value of a key whose least and greatest are `lo` and `hi`
// stands in `op` to the outer value `x` (<> : either differs; any other
// operator is read as <>).
bool extreme_hit(int64_t lo, int64_t hi, int64_t x, sql::BinaryOperator op);

// The outer rows' distinct keys as slots 0..count-1 in key order; NULL keys
// take none.
class OuterKeySlots {
 public:
  // None when no key is given or the keys spread over more than 2^28
  // values, or more than 256 a row beyond 2^26 (the bitmap would outgrow
  // what it saves).
  static std::optional<OuterKeySlots> of(const arrow::Int64Array& keys);
  // The key's slot, -1 for a key no outer row holds.
  int64_t slot(int64_t key) const {
    const uint64_t at = static_cast<uint64_t>(key) - static_cast<uint64_t>(low_);
    return at < span_ ? keys_.rank(at) : -1;
  }
  size_t count() const { return static_cast<size_t>(keys_.count()); }

 private:
  int64_t low_ = 0;
  uint64_t span_ = 0;
  RankBitmap keys_;
};

// Per slot, the least and greatest value of the inner rows of its key
// (`low > high`: none). Rows with a NULL key or value take no part, nor
// rows `passes` (when given) does not mark TRUE.
// From mimalloc, whose freed pages the next query reuses: a slot per outer
// key (millions) in fresh pages faulted in and zeroed cost more than the fold.
struct SlotExtremes {
  memory::ScratchVector<int64_t> low, high;
};
SlotExtremes fold_slot_extremes(const OuterKeySlots& slots, const arrow::Int64Array& keys,
                                const arrow::Int64Array& values, const arrow::BooleanArray* passes = nullptr);

// The same for several value columns (each with its `passes`, which may be
// null) over the same keys, in one pass over the rows: each key's slot is
// found once for all of them.
struct SlotMeasure {
  const arrow::Int64Array* values;
  const arrow::BooleanArray* passes;
};
std::vector<SlotExtremes> fold_slot_extremes(const OuterKeySlots& slots, const arrow::Int64Array& keys,
                                             const std::vector<SlotMeasure>& measures);

// Per outer row, whether some inner row of its key stands in `op` to the
// row's value; a NULL key or value, or a key without inner values, finds
// nothing.
std::vector<uint8_t> found_by_slot_extremes(const OuterKeySlots& slots, const SlotExtremes& extremes,
                                            const arrow::Int64Array& outer_keys,
                                            const arrow::Int64Array& outer_values, sql::BinaryOperator op);

// The same for several questions (each its extremes, outer values and
// operator) over the same outer keys, in one pass over the outer rows.
struct SlotQuestion {
  const SlotExtremes* extremes;
  const arrow::Int64Array* outer_values;
  sql::BinaryOperator op;
};
std::vector<std::vector<uint8_t>> found_by_slot_extremes(const OuterKeySlots& slots,
                                                         const arrow::Int64Array& outer_keys,
                                                         const std::vector<SlotQuestion>& questions);

}  // namespace zarn::query

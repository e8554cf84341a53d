// An INNER join whose left side gives its rows nothing but the test that a
// right row's key is among the left keys, no two of which are equal: its
// rows are the right rows holding such a key, in the right rows' order, as
// the hash join forms them when it builds over the left keys (a right side
// of over twice the left rows) and probes with the right rows. The keys
// are then a bitmap over their range, tested piece by piece without a
// probe, and a piece whose rows all pass is handed on as a slice.
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "query/executor/joins/join_output.h"

namespace zarn::query::joins {

class UniqueKeyFilter {
 public:
  // Not applicable unless the keys are 64-bit integers, none repeats (NULL
  // keys, equal to nothing, are left out) and their range spans at most
  // 2^28 values and at most 64 a key.
  static FastPath<UniqueKeyFilter> of(const arrow::Array& left_keys);

  bool holds(int64_t v) const {
    const uint64_t at = static_cast<uint64_t>(v) - static_cast<uint64_t>(low_);
    return at < span_ && (bits_[at >> 6] >> (at & 63) & 1);
  }

  // The rows of `rows` whose key in `keys` (a 64-bit integer column beside
  // them) is held, handed to `fold` in pieces numbered from 0 in row order,
  // a wave of pieces side by side, each wave's pieces closed in order.
  Status fold_pieces(const BatchPtr& rows, const arrow::Array& keys, const JoinPieceFold& fold) const;

 private:
  int64_t low_ = 0;
  uint64_t span_ = 0;
  std::vector<uint64_t> bits_;
};

}  // namespace zarn::query::joins

// The distinct rows met so far, for a UNION that grows step by step (the
// iterations of a recursive WITH): each step's rows are checked against all
// rows kept before in time linear in the step, not in the rows so far.
//
// Each row is held as an encoding of its values under which two rows encode
// alike exactly when row_sets.h calls them equal: NULL apart from 0, false
// and "", integers of every width (and dates, timestamps) by their number,
// integral floats as that integer, floats numerically with -0.0 = 0.0 and
// one NaN, dictionary text by its text. The set compares whole encodings,
// so a hash collision never merges two rows. The encodings lie end to end in
// one buffer and an open-addressed table points into it: no allocation per
// row. A row of one cell encoded as an integer (a counter, a node's id: the
// commonest recursion) is held as that number in a table of words instead,
// with no encoding kept; the two tables never hold equal rows, since a row's
// encoding decides its table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/memory_budget.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

class SeenRows {
 public:
  // Each kept row is charged to the budget, a step's rows at once (its
  // error ends `add_new`).
  explicit SeenRows(AggregationBudget* budget) : budget_(budget) {}

  // The positions of the rows of `rows` not seen before (each value's first
  // row only), in order; they count as seen from now on. Not applicable, with
  // nothing changed, when a column's type has no encoding (lists, structs,
  // decimals): the caller then compares rows on the general road.
  FastPath<std::vector<int64_t>> add_new(const arrow::RecordBatch& rows);

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t key = 0;  // 0: empty; else one past the key's index in `ends_`
  };
  std::string_view key_at(uint64_t index) const;
  // The slot of `key`: the one holding it, or the empty one where it goes.
  Slot& slot_of(std::string_view key, uint64_t hash);
  void grow();
  // Whether `word` was new; it is held from now on.
  bool add_word(uint64_t word);
  void grow_words();

  std::string bytes_;            // every kept row's encoding, end to end
  std::vector<uint64_t> ends_;   // kept row i ends at ends_[i] in `bytes_`
  std::vector<Slot> slots_;      // a power of two, at most half full
  // Rows of one integer cell: their numbers, 0 marking a free slot (the
  // number 0 itself is `zero_seen_`); a power of two, at most half full.
  std::vector<uint64_t> words_;
  size_t word_count_ = 0;
  bool zero_seen_ = false;
  AggregationBudget* budget_;
};

}  // namespace zarn::query

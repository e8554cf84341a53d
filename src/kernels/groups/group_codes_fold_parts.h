// The parts the fold of held group codes shares between its phases: the
// plan of a fold, the totals a worker folds into, and the per-group fold
// (group_codes_fold_group.cc) that the driver (group_codes_fold.cc) runs over
// the row groups. Internal to the two files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kernels/aggregates/row_masks.h"
#include "kernels/groups/group_codes_fold.h"
#include "kernels/groups/lane_float_sums.h"
#include "storage/api/group_codes.h"
#include "storage/chunks/chunk_source.h"

namespace zarn::storage::code_fold {

// One group's values of a float column whose sum is wanted, as the lanes
// read them after the runs: in the map, or copied (a decoded chunk or a
// decompressed body does not outlive its fold), and the rows that count
// (none listed: every row).
struct SummedValues {
  const uint8_t* values = nullptr;  // none: no row counts
  uint64_t rows = 0;
  memory::ScratchVector<double> copied;
  std::vector<uint64_t> counted;
};


struct Partial {
  std::vector<uint64_t> rows;
  std::vector<uint64_t> first_position;
  std::vector<GroupCodeAccumulator> values;
  std::vector<uint64_t> counted;
  // The in-order pass: per value column, per slot, the float sum.
  std::vector<double> float_sums;
  std::vector<uint32_t> slot_at;  // each row's slot, kept from group to group
  std::vector<uint64_t> rows_before;  // the slots' rows before a group
  memory::ScratchVector<uint16_t> codes;  // a group's codes, made here
  // Staged float sums: per value column, per slot, the run's values in row
  // order (only with FoldPlan::staged).
  std::vector<std::vector<double>> staged;
  uint64_t slots = 0;
  Status status = ok_status();
  bool fits = true;

  // Empty totals for `slots` slots of `width` value columns and `ranges`
  // counted ranges, arrays reused. One spare slot follows the last: the
  // column-at-a-time fold counts the rows deleted from the file there
  // rather than test each row in every column's loop, and no merge reads it.
  void start(uint64_t n, size_t width, size_t ranges) {
    rows.assign(n + 1, 0);
    first_position.assign(n + 1, UINT64_MAX);
    values.assign((n + 1) * width, GroupCodeAccumulator{});
    counted.assign((n + 1) * ranges, 0);
    slots = n;
    status = ok_status();
    fits = true;
  }
};

struct FoldPlan {
  const FileFooter* footer = nullptr;
  const GroupCodeFoldRequest* request = nullptr;
  std::vector<size_t> value_columns;  // schema positions
  std::vector<bool> floats;
  std::optional<size_t> filter_column;
  std::vector<size_t> counted_columns;
  std::vector<bool> float_sums;  // per value column: its values are kept for the in-order sum
  // The compiled `where`: per task, the rows it keeps among the live ones;
  // an empty mask for a group no row of which passes.
  std::optional<RowTest> test;
  std::vector<RowMask> masks;
  // The runs keep the values of the wanted float sums per slot in row order,
  // added afterwards slot by slot in parallel, in place of the in-order pass.
  bool staged = false;
  // Or the runs list each group's (slot, value) pairs of the wanted float
  // sums by the lane owning the slot, and the lanes add their own pairs
  // side by side, group after group: each row is read once, by one run (0
  // lanes: the in-order pass).
  size_t lanes = 0;
  std::vector<uint8_t> lane_of_slot;
  // Per lane: 1 when its only slot is the request's unsummed one, whose
  // pairs it then never adds.
  std::vector<uint8_t> idle_lane;
  // The batch's lists: task i's of value column j are
  // pairs[(i - batch_first) * value columns + j].
  LanePairs* pairs = nullptr;
  size_t batch_first = 0;
  // Or, folded as the lanes go, task i's lists (or kept values) are those
  // of place i % places.
  size_t places = 0;
  // Or, over a table whose values the caches hold, the runs only keep where
  // each group's summed values lie, and each lane picks its slots' rows out
  // of the codes and the values (which it reads whole, as every other lane
  // does): task i's of value column j are
  // kept_values[(i - batch_first) * value columns + j].
  SummedValues* kept_values = nullptr;
  // Picking lanes over codes made as the fold goes (first_fill): task i's
  // codes are made at place_codes + (i % places) * place_rows, where the
  // lanes read them, instead of in the worker's own scratch.
  uint16_t* place_codes = nullptr;
  uint64_t place_rows = 0;
};

// A group's codes as the lanes read them: the slot of row r is
// first[r] × k2 + second[r] (second none: first[r]), and its lane the low
// bits of the code in `lane_codes` (one of the two).
struct LaneCodes {
  const uint16_t* first = nullptr;
  const uint16_t* second = nullptr;
  const uint16_t* lane_codes = nullptr;
  uint64_t k2 = 1;
  // One key's code whose rows add to no float sum (see unsummed_first).
  std::optional<uint16_t> unsummed = std::nullopt;
  uint64_t slot(uint64_t r) const { return uint64_t{first[r]} * k2 + (second ? second[r] : 0); }
};

inline std::span<const uint16_t> first_codes_of(const GroupCodeFoldRequest& request) {
  if (request.first) return request.first->codes;
  return request.first_codes;
}

// Picking lanes go by the low bits of the key of more codes.
inline bool lanes_by_second(const GroupCodeFoldRequest& request) {
  return request.second && request.second_count > request.first_count;
}

// The codes of the group whose first row is `at`: its first key's codes
// `first` where given (made for the group alone), else the held ones.
inline LaneCodes lane_codes_at(const GroupCodeFoldRequest& request, uint64_t at, const uint16_t* first = nullptr) {
  LaneCodes codes;
  codes.first = first ? first : first_codes_of(request).data() + at;
  codes.second = request.second ? request.second->codes.data() + at : nullptr;
  codes.k2 = request.second_count;
  codes.lane_codes = lanes_by_second(request) ? codes.second : codes.first;
  if (!request.second) codes.unsummed = request.unsummed_first;
  return codes;
}

// The rows of one group that the compiled WHERE keeps, deleted ones left
// out; empty when none is.
Result<RowMask> kept_rows(Bytes map, const FoldPlan& plan, const std::vector<size_t>& columns, uint64_t group);

// Adds one group's counted values of the slots of `lane` to `sums`, in row
// order.
void add_lane_values(const LaneCodes& codes, const SummedValues& kept, size_t lanes, size_t lane, double* sums);

// Folds one row group into `out`, and with lanes lists the values of the
// columns whose float sum is wanted lane by lane (or, for picking lanes,
// keeps where they lie). With `float_sums_only`, only adds those values to
// `out.float_sums` (the pass that adds them in row order, group after group).
Status fold_group(Bytes map, const FoldPlan& plan, size_t task_index, const GroupTask& task, Partial& out,
                  bool float_sums_only);

}  // namespace zarn::storage::code_fold

#include "kernels/groups/group_codes_fold.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/tasks/parallel.h"
#include "kernels/aggregates/row_masks.h"
#include "storage/chunks/chunk_source.h"
#include "storage/api/group_codes.h"
#include "kernels/groups/lane_float_sums.h"
#include "kernels/groups/lane_pipeline.h"
#include "kernels/groups/read_ahead.h"

namespace zarn::storage {

namespace {

// What all workers' slot arrays may hold at once.
constexpr uint64_t kWorkerBytes = uint64_t{64} << 20;
// Bounds of staged float sums: the lists and the values they hold.
constexpr uint64_t kMaxStagedLists = uint64_t{1} << 16;
constexpr uint64_t kStagedBytes = uint64_t{1} << 30;
// Bounds of a batch of groups whose (slot, value) lists are kept for the
// lanes to add, small enough that the lanes read the lists back from the
// caches: its groups and the bytes of the lists (unless it needs more rows,
// see below).
constexpr size_t kListedGroups = 64;
constexpr uint64_t kListedBytes = uint64_t{64} << 20;
// Bounds of a batch of groups whose values picking lanes read where they
// lie: its groups, and the bytes of the values copied (decoded ones).
constexpr size_t kPickedGroups = 128;
constexpr uint64_t kPickedBytes = uint64_t{256} << 20;
// Slots of all runs of a batch past which their merge is shared out.
constexpr uint64_t kParallelMerge = uint64_t{1} << 15;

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

// Adds the totals of slots [begin, end) of `part` to `fold`, `part` holding
// later rows than those already in `fold` for every extreme that may tie; a
// slot's first row is the least of both.
void merge_slots(GroupCodeFold& fold, const Partial& part, uint64_t begin, uint64_t end, size_t width,
                 size_t ranges) {
  for (uint64_t s = begin; s < end; ++s) {
    if (part.rows[s] == 0) continue;
    fold.first_position[s] = std::min(fold.first_position[s], part.first_position[s]);
    fold.rows[s] += part.rows[s];
    for (size_t j = 0; j < width; ++j) add_later(fold.values[s * width + j], part.values[s * width + j]);
    for (size_t k = 0; k < ranges; ++k) fold.counted[s * ranges + k] += part.counted[s * ranges + k];
  }
}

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
};

std::span<const uint16_t> first_codes_of(const GroupCodeFoldRequest& request) {
  if (request.first) return request.first->codes;
  return request.first_codes;
}

bool mask_bit(const RowMask& m, uint64_t r) { return (m[r / 64] >> (r % 64)) & 1; }

// The rows of one group that the compiled WHERE keeps, deleted ones left
// out; empty when none is.
Result<RowMask> kept_rows(Bytes map, const FoldPlan& plan, const std::vector<size_t>& columns, uint64_t group) {
  if (group_ruled_out(*plan.test, *plan.footer, group)) return RowMask{};
  ZARN_ASSIGN_OR_RETURN(OpenGroup opened, open_group(map, *plan.footer, group, columns));
  ZARN_ASSIGN_OR_RETURN(RowMask mask, evaluate_row_test(*plan.test, opened, plan.footer->schema));
  mask_and(mask, opened.live());
  if (mask_count(mask) == 0) return RowMask{};
  return mask;
}

// A group's codes as the lanes read them: the slot of row r is
// first[r] × k2 + second[r] (second none: first[r]), and its lane the low
// bits of the code in `lane_codes` (one of the two).
struct LaneCodes {
  const uint16_t* first = nullptr;
  const uint16_t* second = nullptr;
  const uint16_t* lane_codes = nullptr;
  uint64_t k2 = 1;
  uint64_t slot(uint64_t r) const { return uint64_t{first[r]} * k2 + (second ? second[r] : 0); }
};

// Picking lanes go by the low bits of the key of more codes.
bool lanes_by_second(const GroupCodeFoldRequest& request) {
  return request.second && request.second_count > request.first_count;
}

// The held codes of the group whose first row is `at`.
LaneCodes lane_codes_at(const GroupCodeFoldRequest& request, uint64_t at) {
  LaneCodes codes;
  codes.first = first_codes_of(request).data() + at;
  codes.second = request.second ? request.second->codes.data() + at : nullptr;
  codes.k2 = request.second_count;
  codes.lane_codes = lanes_by_second(request) ? codes.second : codes.first;
  return codes;
}

// A Boolean column's cells as the integers 0 and 1, for its counted ranges
// (TRUE is [1, 1], FALSE [0, 0]); other columns are left as they are.
void widen_bools(GroupColumnValues& column, uint64_t rows) {
  const auto* bits = column.data.get_if<ColumnData::Bool>();
  if (!bits || bits->len < rows || bits->data.size() < (rows + 7) / 8) return;
  ColumnData::Int64 ints;
  ints.values.resize(rows);
  for (uint64_t r = 0; r < rows; ++r) ints.values[r] = (bits->data[r / 8] >> (r % 8)) & 1;
  column.data = ColumnData(std::move(ints));
  column.values = reinterpret_cast<const uint8_t*>(column.data.get_if<ColumnData::Int64>()->values.data());
}

// Adds one group's counted values of the slots of `lane` to `sums`, in row
// order.
void add_lane_values(const LaneCodes& codes, const SummedValues& kept, size_t lanes, size_t lane, double* sums) {
  if (!kept.values) return;
  const uint64_t rows = kept.rows;
  const uint8_t* const x = kept.values;
  const uint64_t* const counted = kept.counted.empty() ? nullptr : kept.counted.data();
  const auto lane_bits = static_cast<uint16_t>(lanes - 1), wanted = static_cast<uint16_t>(lane);
  const uint16_t* const by = codes.lane_codes;
  auto add = [sums](uint64_t slot, double v) { sums[slot] += v; };
  auto add_bits = [&](uint64_t r, uint64_t bits) {
    if (codes.second) {
      for (; bits != 0; bits &= bits - 1) {
        const uint64_t at = r + static_cast<uint64_t>(std::countr_zero(bits));
        add(codes.slot(at), load_le<double>(x + 8 * at));
      }
    } else {
      const uint16_t* const first = codes.first;
      for (; bits != 0; bits &= bits - 1) {
        const uint64_t at = r + static_cast<uint64_t>(std::countr_zero(bits));
        add(first[at], load_le<double>(x + 8 * at));
      }
    }
  };
  uint64_t r = 0;
  for (; r + 64 <= rows; r += 64) {
    // The values a page ahead (see kReadAhead).
    for (uint64_t line = 0; line < 8; ++line) read_ahead(x + 8 * r + 64 * line);
    add_bits(r, lane_rows(by + r, lane_bits, wanted) & (counted ? counted[r / 64] : ~uint64_t{0}));
  }
  uint64_t tail = 0;
  for (uint64_t i = r; i < rows; ++i) tail |= uint64_t{(by[i] & lane_bits) == wanted} << (i - r);
  if (r < rows) add_bits(r, tail & (counted ? counted[r / 64] : ~uint64_t{0}));
}


// Folds one row group into `out`, and with lanes lists the values of the
// columns whose float sum is wanted lane by lane (or, for picking lanes,
// keeps where they lie). With
// `float_sums_only`, only adds those values to `out.float_sums` (the pass
// that adds them in row order, group after group).
Status fold_group(Bytes map, const FoldPlan& plan, size_t task_index, const GroupTask& task, Partial& out,
                  bool float_sums_only) {
  const FileFooter& footer = *plan.footer;
  const GroupCodeFoldRequest& request = *plan.request;
  const size_t width = plan.value_columns.size();
  // Where this fold lists its summed values for the lanes (none listed: a
  // group no row of which counts).
  const size_t place = plan.places != 0 ? task_index % plan.places : task_index - plan.batch_first;
  LanePairs* const pairs = plan.pairs && !float_sums_only ? plan.pairs + place * width : nullptr;
  if (pairs)
    for (size_t j = 0; j < width; ++j) pairs[j].start.clear();
  SummedValues* const summed_values =
      plan.kept_values && !float_sums_only ? plan.kept_values + place * width : nullptr;
  if (summed_values)
    for (size_t j = 0; j < width; ++j) summed_values[j].values = nullptr;
  // The WHERE's rows; they are live ones, so no deletion test follows.
  const RowMask* kept = plan.test ? &plan.masks[task_index] : nullptr;
  if (kept && kept->empty()) return ok_status();
  const RowGroupMeta& g = footer.row_groups[task.group];
  ZARN_ASSIGN_OR_RETURN(Bytes block, row_group_block(map, g));
  ZARN_ASSIGN_OR_RETURN(GroupBody body, open_group_body(block, g));
  const uint64_t rows = body.rows;
  const bool deletions = !kept && g.deleted_count != 0;

  std::optional<GroupColumnValues> filter;
  const uint8_t* filter_values = nullptr;
  if (plan.filter_column) {
    ZARN_ASSIGN_OR_RETURN(filter, decode_group_column(body, footer, task.group, *plan.filter_column, false));
    if (!filter->present) return ok_status();  // only NULLs: no row passes
    if (!filter->values) {
      out.fits = false;
      return ok_status();
    }
    filter_values = filter->values;
  }
  const size_t ranges = float_sums_only ? 0 : plan.counted_columns.size();
  std::vector<GroupColumnValues> counted(ranges);
  for (size_t k = 0; k < ranges; ++k) {
    if (request.counted[k].null_test()) {
      ZARN_ASSIGN_OR_RETURN(counted[k], group_column_nulls(body, footer, task.group, plan.counted_columns[k]));
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(counted[k], decode_group_column(body, footer, task.group, plan.counted_columns[k],
                                                          request.counted[k].floats));
    if (counted[k].present && !counted[k].values) widen_bools(counted[k], rows);
    if (counted[k].present && !counted[k].values) {
      out.fits = false;
      return ok_status();
    }
  }
  std::vector<GroupColumnValues> values(width);
  for (size_t j = 0; j < width; ++j) {
    if (float_sums_only && !plan.float_sums[j]) continue;
    ZARN_ASSIGN_OR_RETURN(values[j],
                          decode_group_column(body, footer, task.group, plan.value_columns[j], plan.floats[j]));
    if (values[j].present && !values[j].values) {
      out.fits = false;
      return ok_status();
    }
  }

  // Per column: its values where they lie, and whether any row is NULL.
  struct Lane {
    const uint8_t* values = nullptr;
    bool floats = false;
    Bytes nulls;
    bool some_null = false;
    bool summed = false;  // its float sum is wanted
  };
  std::vector<Lane> lanes_of_values(width);
  for (size_t j = 0; j < width; ++j) {
    Lane& lane = lanes_of_values[j];
    lane.floats = plan.floats[j];
    lane.summed = plan.float_sums[j];
    if (!values[j].present) continue;
    lane.values = values[j].values;
    lane.nulls = values[j].nulls;
    lane.some_null = std::any_of(lane.nulls.begin(), lane.nulls.end(), [](uint8_t b) { return b != 0; });
  }

  const uint16_t* first = nullptr;
  if (request.first_fill) {
    out.codes.resize(g.row_count);
    uint16_t* const made = out.codes.data();
    ZARN_ASSIGN_OR_RETURN(const bool filled, request.first_fill(map, task.group, g.row_count, made));
    if (!filled) {
      out.fits = false;
      return ok_status();
    }
    first = made;
  } else {
    first = first_codes_of(request).data() + task.first_position;
  }
  const uint16_t* second = request.second ? request.second->codes.data() + task.first_position : nullptr;
  const uint64_t k2 = request.second_count;
  const int64_t lo = request.filter ? request.filter->lo : 0, hi = request.filter ? request.filter->hi : 0;
  // Whether row r counts for the lane: live, kept by the WHERE, inside the
  // filter's range and not NULL.
  auto row_counts = [&](const Lane& lane, uint64_t r) {
    if (deletions && body.is_deleted(r)) return false;
    if (kept && !mask_bit(*kept, r)) return false;
    if (filter_values) {
      if (bit_at(filter->nulls, r)) return false;
      const int64_t v = load_le<int64_t>(filter_values + 8 * r);
      if (v < lo || v > hi) return false;
    }
    return !(lane.some_null && bit_at(lane.nulls, r));
  };
  // The rows that count for the lane as bits; without a WHERE or a filter
  // a word at a time from the deletion vector and the NULLs.
  const Bytes dead = deletions ? body.deletion_vector() : Bytes();
  auto counted_bits = [&](const Lane& lane, std::vector<uint64_t>& bits) {
    bits.assign((rows + 63) / 64, 0);
    if (kept || filter_values) {
      for (uint64_t r = 0; r < rows; ++r)
        if (row_counts(lane, r)) bits[r / 64] |= uint64_t{1} << (r % 64);
      return;
    }
    for (uint64_t w = 0; w < bits.size(); ++w)
      bits[w] = ~(bitmap_word(dead, 64 * w) | (lane.some_null ? bitmap_word(lane.nulls, 64 * w) : 0));
    if (rows % 64 != 0) bits.back() &= (uint64_t{1} << (rows % 64)) - 1;
  };
  // Whether out.rows - out.rows_before holds each slot's rows of the group.
  bool slot_rows = false;
  auto keep_summed = [&] {
    if (summed_values) {
      for (size_t j = 0; j < width; ++j) {
        const Lane& lane = lanes_of_values[j];
        if (!lane.summed || !lane.values) continue;
        SummedValues& kept_here = summed_values[j];
        kept_here.rows = rows;
        if (lane.values >= map.data() && lane.values + 8 * rows <= map.data() + map.size()) {
          kept_here.values = lane.values;
        } else {
          kept_here.copied.resize(rows);
          std::memcpy(kept_here.copied.data(), lane.values, 8 * rows);
          kept_here.values = reinterpret_cast<const uint8_t*>(kept_here.copied.data());
        }
        kept_here.counted.clear();
        if (!deletions && !kept && !filter_values && !lane.some_null) continue;
        counted_bits(lane, kept_here.counted);
      }
      return;
    }
    if (!pairs) return;
    const uint8_t* const lane_of = plan.lane_of_slot.data();
    auto slot_of = [&](uint64_t r) { return static_cast<uint32_t>(uint64_t{first[r]} * k2 + (second ? second[r] : 0)); };
    auto lane_of_slot = [lane_of](uint32_t slot) { return lane_of[slot]; };
    auto none = [](uint64_t) { return false; };
    for (size_t j = 0; j < width; ++j) {
      const Lane& lane = lanes_of_values[j];
      if (!lane.summed || !lane.values) continue;
      const uint8_t* const x = lane.values;
      auto value_of = [x](uint64_t r) { return streamed_double(x, r); };
      if (slot_rows && !kept && !filter_values && !lane.some_null) {
        // Each slot's live rows are the group's count of the slot (a deleted
        // row counted in the spare slot), so the lanes are sized from them
        // and the rows read once, deleted ones passed over.
        const uint64_t* const now = out.rows.data();
        const uint64_t* const before = out.rows_before.data();
        auto count_of = [now, before](size_t slot) { return static_cast<uint32_t>(now[slot] - before[slot]); };
        auto fill = [&](auto skip) {
          if (second) {
            pairs[j].fill_counted(plan.lanes, out.slots, count_of, rows, slot_of, lane_of_slot, value_of, skip);
          } else {
            const uint16_t* const codes = first;
            pairs[j].fill_counted(plan.lanes, out.slots, count_of, rows,
                                  [codes](uint64_t r) { return uint32_t{codes[r]}; }, lane_of_slot, value_of, skip);
          }
        };
        if (deletions) fill([dead](uint64_t r) { return bit_at(dead, r); });
        else fill(none);
        continue;
      }
      if (!deletions && !kept && !filter_values && !lane.some_null) {
        if (second) {
          pairs[j].fill(plan.lanes, rows, slot_of, lane_of_slot, value_of, none);
        } else {
          const uint16_t* const codes = first;
          pairs[j].fill(plan.lanes, rows, [codes](uint64_t r) { return uint32_t{codes[r]}; }, lane_of_slot, value_of,
                        none);
        }
        continue;
      }
      std::vector<uint64_t> counts;
      counted_bits(lane, counts);
      const uint64_t* const bits = counts.data();
      pairs[j].fill(plan.lanes, rows, slot_of, lane_of_slot, value_of,
                    [bits](uint64_t r) { return ((bits[r / 64] >> (r % 64)) & 1) == 0; });
    }
  };
  if (float_sums_only) {
    // Column by column, each a plain loop when no row is left out.
    for (size_t j = 0; j < width; ++j) {
      const Lane& lane = lanes_of_values[j];
      if (!lane.summed || !lane.values) continue;
      double* sums = out.float_sums.data() + j * out.slots;
      if (!deletions && !kept && !filter_values && !lane.some_null && !second) {
        for (uint64_t r = 0; r < rows; ++r) sums[first[r]] += streamed_double(lane.values, r);
        continue;
      }
      if (kept && !filter_values) {
        // Only the rows the WHERE keeps, a word of the mask at a time.
        for (size_t w = 0; w < kept->size(); ++w) {
          for (uint64_t bits = (*kept)[w]; bits != 0; bits &= bits - 1) {
            const uint64_t r = 64 * w + static_cast<uint64_t>(std::countr_zero(bits));
            if (lane.some_null && bit_at(lane.nulls, r)) continue;
            sums[uint64_t{first[r]} * k2 + (second ? second[r] : 0)] += load_le<double>(lane.values + 8 * r);
          }
        }
        continue;
      }
      for (uint64_t r = 0; r < rows; ++r)
        if (row_counts(lane, r))
          sums[uint64_t{first[r]} * k2 + (second ? second[r] : 0)] += load_le<double>(lane.values + 8 * r);
    }
    return ok_status();
  }
  // Each row's slot, handed to keep(r, slot) and counted with the slot's
  // first row; a deleted row's is the spare slot (one past the last), so
  // that the loops after need no test per row. (The arrays held in locals
  // and one loop per key shape: the counting loop otherwise reloads them
  // and tests for a second key every row.)
  auto each_slot = [&](auto keep) {
    uint64_t* const counts = out.rows.data();
    uint64_t* const firsts = out.first_position.data();
    const uint64_t position = task.first_position;
    auto count = [&](auto second_of) {
      for (uint64_t r = 0; r < rows; ++r) {
        const auto slot = static_cast<uint32_t>(uint64_t{first[r]} * k2 + second_of(r));
        keep(r, slot);
        if (counts[slot]++ == 0 && firsts[slot] == UINT64_MAX) firsts[slot] = position + r;
      }
      if (!deletions) return;
      // The deleted rows, counted above as live (a test per row would cost
      // every row), move to the spare slot: a step per deleted row.
      const auto spare = static_cast<uint32_t>(out.slots);
      std::vector<uint32_t> lost;  // slots whose first row was a deleted one
      uint64_t from = rows;
      body.for_each_deleted(0, rows, [&](uint64_t d) {
        const auto slot = static_cast<uint32_t>(uint64_t{first[d]} * k2 + second_of(d));
        keep(d, spare);
        --counts[slot];
        ++counts[spare];
        if (firsts[slot] != position + d) return;
        firsts[slot] = UINT64_MAX;
        lost.push_back(slot);
        from = std::min(from, d + 1);
      });
      if (lost.empty()) return;
      // Their first live rows, in one pass from the first such row on (a
      // slot's first row is met once per fold, mostly in its first groups).
      std::vector<uint8_t> missing(out.slots, 0);
      for (uint32_t slot : lost) missing[slot] = 1;
      size_t left = lost.size();
      for (uint64_t r = from; r < rows && left != 0; ++r) {
        const uint64_t slot = uint64_t{first[r]} * k2 + second_of(r);
        if (!missing[slot] || body.is_deleted(r)) continue;
        missing[slot] = 0;
        firsts[slot] = position + r;
        --left;
      }
    };
    if (second) count([second](uint64_t r) { return uint64_t{second[r]}; });
    else count([](uint64_t) { return uint64_t{0}; });
  };
  if (!kept && !filter_values && ranges == 0 && !plan.staged) {
    // Every live row counts: each row's slot first (a deleted row's the
    // spare slot), then column after column, each a plain loop. A float
    // column read for no extreme and without a NULL here counts the group's
    // rows per slot, which, of few slots, come from the slots' row counts
    // before and after the group.
    auto wants_extremes = [&](size_t j) {
      return request.extremes.empty() || (j < request.extremes.size() && request.extremes[j]);
    };
    auto counted_by_rows = [&](size_t j) {
      const Lane& lane = lanes_of_values[j];
      return lane.floats && !lane.some_null && !wants_extremes(j);
    };
    bool any_by_rows = false, all_by_rows = true;
    for (size_t j = 0; j < width; ++j) {
      if (!lanes_of_values[j].values) continue;
      if (counted_by_rows(j)) any_by_rows = true;
      else all_by_rows = false;
    }
    const bool by_rows = any_by_rows && out.slots * 4 <= rows;
    // The listing of summed values too takes each slot's rows from there.
    slot_rows = pairs && out.slots * 4 <= rows;
    if (by_rows || slot_rows) out.rows_before.assign(out.rows.begin(), out.rows.end());
    std::vector<uint32_t>& slot_at = out.slot_at;
    if (by_rows && all_by_rows) {
      each_slot([](uint64_t, uint32_t) {});
    } else {
      slot_at.resize(rows);
      uint32_t* const slots_at = slot_at.data();
      each_slot([slots_at](uint64_t r, uint32_t slot) { slots_at[r] = slot; });
    }
    for (size_t j = 0; j < width; ++j) {
      const Lane& lane = lanes_of_values[j];
      if (!lane.values) continue;
      GroupCodeAccumulator* const accs = out.values.data() + j;
      if (by_rows && counted_by_rows(j)) {
        for (uint64_t slot = 0; slot < out.slots; ++slot)
          accs[slot * width].non_null += out.rows[slot] - out.rows_before[slot];
        continue;
      }
      const uint8_t* const x = lane.values;
      const bool extremes = wants_extremes(j);
      const uint32_t* const slots_of = slot_at.data();
      auto each = [&](auto add) {
        if (lane.some_null) {
          for (uint64_t r = 0; r < rows; ++r)
            if (!bit_at(lane.nulls, r)) add(accs[size_t{slots_of[r]} * width], r);
        } else {
          for (uint64_t r = 0; r < rows; ++r) add(accs[size_t{slots_of[r]} * width], r);
        }
      };
      if (lane.floats && extremes) {
        each([&](GroupCodeAccumulator& acc, uint64_t r) { add_float(acc, load_le<double>(x + 8 * r)); });
      } else if (lane.floats) {
        each([](GroupCodeAccumulator& acc, uint64_t) { ++acc.non_null; });
      } else if (extremes) {
        each([&](GroupCodeAccumulator& acc, uint64_t r) { add_int(acc, load_le<int64_t>(x + 8 * r)); });
      } else {
        each([&](GroupCodeAccumulator& acc, uint64_t r) {
          ++acc.non_null;
          acc.int_sum += load_le<int64_t>(x + 8 * r);
        });
      }
    }
    keep_summed();
    return ok_status();
  }
  auto add_values = [&](uint64_t r, uint64_t slot) {
    GroupCodeAccumulator* accs = out.values.data() + slot * width;
    for (size_t j = 0; j < width; ++j) {
      const Lane& lane = lanes_of_values[j];
      if (!lane.values) continue;
      if (lane.some_null && bit_at(lane.nulls, r)) continue;
      if (lane.floats) {
        const double v = load_le<double>(lane.values + 8 * r);
        if (lane.summed && plan.staged) out.staged[j * out.slots + slot].push_back(v);
        add_float(accs[j], v);
      } else {
        add_int(accs[j], load_le<int64_t>(lane.values + 8 * r));
      }
    }
  };
  auto fold_row = [&](uint64_t r) {
    if (filter_values) {
      if (bit_at(filter->nulls, r)) return;
      const int64_t v = load_le<int64_t>(filter_values + 8 * r);
      if (v < lo || v > hi) return;
    }
    const uint64_t slot = uint64_t{first[r]} * k2 + (second ? second[r] : 0);
    if (out.rows[slot]++ == 0 && out.first_position[slot] == UINT64_MAX)
      out.first_position[slot] = task.first_position + r;
    for (size_t k = 0; k < ranges; ++k) {
      const GroupColumnValues& column = counted[k];
      const GroupCodeRange& range = request.counted[k];
      if (range.null_test()) {
        const bool null = !column.present || bit_at(column.nulls, r);
        out.counted[slot * ranges + k] += null == (range.test == CountedTest::IsNull);
        continue;
      }
      if (!column.present || bit_at(column.nulls, r)) continue;
      if (range.floats) {
        const double v = load_le<double>(column.values + 8 * r);
        out.counted[slot * ranges + k] += v >= range.float_lo && v <= range.float_hi;
        continue;
      }
      const int64_t v = load_le<int64_t>(column.values + 8 * r);
      out.counted[slot * ranges + k] += v >= range.lo && v <= range.hi;
    }
    add_values(r, slot);
  };
  if (kept) {
    // Only the rows the WHERE keeps, a word of the mask at a time.
    for (size_t w = 0; w < kept->size(); ++w)
      for (uint64_t bits = (*kept)[w]; bits != 0; bits &= bits - 1)
        fold_row(64 * w + static_cast<uint64_t>(std::countr_zero(bits)));
  } else if (!filter_values) {
    // Each row's slot first (a deleted row's the spare slot, so that the
    // loops after count it there without a test per row), then each counted
    // range and the value columns in loops of their own, over locals: one
    // pass doing all of it per row reloads the plan at every row.
    const auto spare = static_cast<uint32_t>(out.slots);
    out.slot_at.resize(rows);
    uint32_t* const slot_of = out.slot_at.data();
    each_slot([slot_of](uint64_t r, uint32_t slot) { slot_of[r] = slot; });
    for (size_t k = 0; k < ranges; ++k) {
      const GroupColumnValues& column = counted[k];
      const GroupCodeRange& range = request.counted[k];
      uint64_t* const tally = out.counted.data() + k;
      if (range.null_test()) {
        // A row counts when its NULL bit is the one the test asks for (a
        // group without the column: every row NULL).
        const bool want_null = range.test == CountedTest::IsNull;
        const Bytes nulls = column.present ? column.nulls : Bytes{};
        const bool all_null = !column.present;
        for (uint64_t r = 0; r < rows; ++r)
          tally[uint64_t{slot_of[r]} * ranges] += (all_null || bit_at(nulls, r)) == want_null;
        continue;
      }
      if (!column.present) continue;
      const uint8_t* const x = column.values;
      const Bytes nulls = column.nulls;
      auto count = [&](auto in_range) {
        for (uint64_t r = 0; r < rows; ++r)
          tally[uint64_t{slot_of[r]} * ranges] += in_range(r) & uint64_t{!bit_at(nulls, r)};
      };
      if (range.floats) {
        const double low = range.float_lo, high = range.float_hi;
        count([x, low, high](uint64_t r) {
          const double v = load_le<double>(x + 8 * r);
          return uint64_t{v >= low} & uint64_t{v <= high};  // no branch: ranges split random rows
        });
      } else {
        const int64_t low = range.lo, high = range.hi;
        count([x, low, high](uint64_t r) {
          const int64_t v = load_le<int64_t>(x + 8 * r);
          return uint64_t{v >= low} & uint64_t{v <= high};
        });
      }
    }
    if (width != 0)
      for (uint64_t r = 0; r < rows; ++r)
        if (slot_of[r] != spare) add_values(r, slot_of[r]);
  } else {
    for (uint64_t r = 0; r < rows; ++r) {
      if (deletions && body.is_deleted(r)) continue;
      fold_row(r);
    }
  }
  keep_summed();
  return ok_status();
}

// Folds every group, listing its summed values by lane (or, for picking
// lanes, keeping where they lie), while the lanes add the groups folded
// before (see lane_pipeline.h): `workers` totals over whichever groups each
// folds, merged slot by slot after.
FastPath<GroupCodeFold> fold_as_lanes_go(Bytes map, FoldPlan& plan, const std::vector<GroupTask>& tasks,
                                         size_t workers, size_t places, bool picking, GroupCodeFold fold) {
  const uint64_t slots = fold.slots;
  const size_t width = plan.value_columns.size(), ranges = plan.counted_columns.size();
  std::vector<Partial> parts(workers);
  for (Partial& part : parts) part.start(slots, width, ranges);
  std::vector<LanePairs> lists(picking ? 0 : places * width);
  for (LanePairs& list : lists) list.low_bit_lanes = true;  // a slot's lane: slot % lanes
  std::vector<SummedValues> kept(picking ? places * width : 0);
  if (picking) plan.kept_values = kept.data();
  else plan.pairs = lists.data();
  plan.places = places;
  std::vector<std::vector<double>> lane_sums(plan.lanes * width);
  for (size_t l = 0; l < plan.lanes; ++l)
    for (size_t j = 0; j < width; ++j)
      if (plan.float_sums[j]) lane_sums[l * width + j].assign(slots, 0.0);
  // The groups that failed, and each worker's first error: the answer is
  // that of the first failed group in row order.
  std::vector<uint8_t> failed(tasks.size(), 0);
  std::vector<Status> errors(workers, ok_status());
  std::vector<size_t> error_at(workers, SIZE_MAX);
  auto fold_one = [&](size_t worker, size_t i) {
    Partial& part = parts[worker];
    Status status = fold_group(map, plan, i, tasks[i], part, false);
    if (!status.ok() && i < error_at[worker]) {
      errors[worker] = std::move(status);
      error_at[worker] = i;
    }
    failed[i] = error_at[worker] == i || !part.fits;
    return !failed[i];
  };
  auto add_one = [&](size_t lane, size_t i) {
    if (lane < plan.idle_lane.size() && plan.idle_lane[lane]) return;
    const size_t place = (i % places) * width;
    for (size_t j = 0; j < width; ++j) {
      if (!plan.float_sums[j]) continue;
      double* const sum = lane_sums[lane * width + j].data();
      if (picking)
        add_lane_values(lane_codes_at(*plan.request, tasks[i].first_position), kept[place + j], plan.lanes, lane, sum);
      else
        lists[place + j].add_lane(lane, [sum](uint32_t slot) -> double& { return sum[slot]; });
    }
  };
  const bool whole = run_lane_pipeline(workers, tasks.size(), plan.lanes, places, fold_one, add_one,
                                       [] { return scan_cancelled(); });
  ZARN_TRY(check_cancelled());
  if (!whole) {
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (!failed[i]) continue;
      for (size_t w = 0; w < workers; ++w)
        if (error_at[w] == i) return std::move(errors[w]).error();
      return not_applicable;
    }
    return not_applicable;
  }
  // Each slot on its own (many slots in parallel); its first row is the
  // least of the workers'.
  auto merge = [&](size_t begin, size_t end) {
    for (const Partial& part : parts) merge_slots(fold, part, begin, end, width, ranges);
    for (size_t j = 0; j < width; ++j) {
      if (!plan.float_sums[j]) continue;
      for (uint64_t s = begin; s < end; ++s)
        fold.values[s * width + j].float_sum = lane_sums[plan.lane_of_slot[s] * width + j][s];
    }
  };
  if (slots * workers >= kParallelMerge) parallel::for_range(slots, 1024, merge);
  else merge(0, slots);
  return fold;
}

}  // namespace

std::optional<FoldColumns> fold_columns(const TableSchema& schema, const GroupCodeFoldRequest& request) {
  FoldColumns out;
  for (const std::string& name : request.values) {
    const std::optional<size_t> position = schema.column_index(name);
    if (!position) return std::nullopt;
    const StorageTypeCode code = schema.columns[*position].second;
    if (!signed_integer_cells(code) && !is_float_code(code)) return std::nullopt;
    out.values.push_back(*position);
    out.floats.push_back(is_float_code(code));
  }
  for (const GroupCodeRange& range : request.counted) {
    const std::optional<size_t> position = schema.column_index(range.column);
    if (!position) return std::nullopt;
    const StorageTypeCode code = schema.columns[*position].second;
    // Integer ranges test the 64-bit cells of integers (a UInt64 range
    // comes as the signed range of its cells), timestamps and dates, and
    // Booleans as 0 and 1; a NULL test reads only the validity bits.
    const bool cells = is_int64_code(code) || code == type_code::kBool;
    if (range.null_test()) {
      out.counted.push_back(*position);
      continue;
    }
    if (range.floats ? !is_float_code(code) : !cells) return std::nullopt;
    out.counted.push_back(*position);
    out.float_ranges = out.float_ranges || range.floats;
  }
  return out;
}

FastPath<SharedFooter> fold_footer(OnDemandStorage& t, const GroupCodeFoldRequest& request) {
  const bool filled = static_cast<bool>(request.first_fill);
  if ((!filled && first_codes_of(request).empty()) || request.first_count == 0 || request.second_count == 0)
    return not_applicable;
  if (uint64_t{request.first_count} * request.second_count > kMaxFoldSlots) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return not_applicable;
  const uint64_t stored = stored_row_count(*footer);
  if ((!filled && first_codes_of(request).size() != stored) || (request.second && request.second->codes.size() != stored))
    return not_applicable;
  return footer;
}

FastPath<GroupCodeFold> fold_group_codes(OnDemandStorage& t, const GroupCodeFoldRequest& request) {
  FastPath<SharedFooter> checked = fold_footer(t, request);
  if (!checked.applicable()) return not_applicable;
  if (!checked.ok()) return std::move(checked).error();
  const SharedFooter footer = std::move(checked).value();
  const uint64_t slots = uint64_t{request.first_count} * request.second_count;
  const uint64_t stored = stored_row_count(*footer);

  FoldPlan plan;
  plan.footer = footer.get();
  plan.request = &request;
  std::optional<FoldColumns> columns = fold_columns(footer->schema, request);
  if (!columns) return not_applicable;
  plan.value_columns = std::move(columns->values);
  plan.floats = std::move(columns->floats);
  plan.counted_columns = std::move(columns->counted);
  if (request.filter) {
    plan.filter_column = footer->schema.column_index(request.filter->column);
    if (!plan.filter_column) return not_applicable;
    const StorageTypeCode code = footer->schema.columns[*plan.filter_column].second;
    if (!signed_integer_cells(code)) return not_applicable;
  }
  const size_t ranges = plan.counted_columns.size();
  const size_t width = plan.value_columns.size();
  plan.float_sums.assign(width, false);
  for (size_t j = 0; j < width; ++j)
    plan.float_sums[j] = plan.floats[j] && j < request.float_sums.size() && request.float_sums[j];

  if (request.where) {
    plan.test = compile_row_test(*request.where, footer->schema);
    if (!plan.test) return not_applicable;
  }

  ZARN_ASSIGN_OR_RETURN(std::optional<MappedTable> mapped, MappedTable::lock(t));
  if (!mapped) return not_applicable;
  const Bytes map = mapped->bytes();
  const std::vector<GroupTask> tasks = group_tasks(*footer);
  if (plan.test) {
    // The WHERE's rows of every group first, in parallel: the in-order
    // float pass below reads them as well as the folding runs.
    std::vector<size_t> columns;
    row_test_columns(*plan.test, columns);
    plan.masks.resize(tasks.size());
    std::vector<Status> failed(tasks.size(), ok_status());
    parallel::for_each(tasks.size(), [&](size_t i) {
      if (scan_cancelled()) return;
      Result<RowMask> mask = kept_rows(map, plan, columns, tasks[i].group);
      if (mask.ok()) plan.masks[i] = std::move(mask).value();
      else failed[i] = std::move(mask).error();
    });
    ZARN_TRY(check_cancelled());
    for (Status& status : failed)
      if (!status.ok()) return std::move(status).error();
  }

  const size_t summed = static_cast<size_t>(std::count(plan.float_sums.begin(), plan.float_sums.end(), true));
  // Staged when the WHERE keeps few rows (else the lists cost more than the
  // in-order pass) and the lists fit: a list per run, slot and sum.
  const uint64_t run_bound = 2 * uint64_t{parallel::concurrency()};
  const uint64_t part_bytes = slots * (16 + 8 * ranges + width * sizeof(GroupCodeAccumulator)) + 1;
  const uint64_t most = std::max<uint64_t>(1, kWorkerBytes / part_bytes);
  const uint64_t all_runs = std::max<uint64_t>(1, std::min<uint64_t>({tasks.size(), run_bound, most}));
  uint64_t kept = 0;
  for (const RowMask& mask : plan.masks) kept += mask_count(mask);
  plan.staged = summed != 0 && plan.test && kept <= stored / 4 && all_runs * slots * summed <= kMaxStagedLists &&
                kept * summed * sizeof(double) <= kStagedBytes;
  // Else by lanes, unless one worker is all there is: then the in-order
  // pass beside the runs.
  // Lanes that pick their rows out of held codes while the caches hold the
  // values (the lanes then read them from there), else lanes of lists.
  const bool picking = !request.first_fill && stored <= request.picking_rows;
  const bool lane_by_second = lanes_by_second(request);
  if (summed != 0 && !plan.staged && parallel::concurrency() > 1) {
    plan.lane_of_slot.resize(slots);
    if (picking) {
      // A slot's lane: the low bits of the code of the key with more of them.
      plan.lanes = picking_lanes();
      for (uint64_t slot = 0; slot < slots; ++slot)
        plan.lane_of_slot[slot] = static_cast<uint8_t>(
            (lane_by_second ? slot % request.second_count : slot / request.second_count) & (plan.lanes - 1));
    } else {
      // A lane a slot while the slots are few, up to the most lanes there
      // are (a lane of one slot adds in a register; one of two slots whose
      // rows take turns waits on a mispredicted branch nearly every row),
      // else at least one a worker.
      plan.lanes = float_sum_lanes();
      if (slots <= kOneSlotLanes)
        while (plan.lanes < slots) plan.lanes *= 2;
      for (uint64_t slot = 0; slot < slots; ++slot) plan.lane_of_slot[slot] = static_cast<uint8_t>(slot % plan.lanes);
    }
    plan.idle_lane.assign(plan.lanes, 0);
    if (request.unsummed_first && !request.second && *request.unsummed_first < slots) {
      const uint64_t dropped = *request.unsummed_first;
      const uint8_t lane = plan.lane_of_slot[dropped];
      bool alone = true;
      for (uint64_t slot = 0; slot < slots; ++slot) alone &= slot == dropped || plan.lane_of_slot[slot] != lane;
      plan.idle_lane[lane] = alone ? 1 : 0;
    }
  }
  const bool float_sums = summed != 0 && !plan.staged && plan.lanes == 0;

  GroupCodeFold fold(slots, plan.floats, ranges);
  // Float extremes keep the batches: a worker's totals cover groups in any
  // order, and of equal extremes the earlier row's wins.
  bool float_extremes = false;
  for (size_t j = 0; j < width; ++j)
    float_extremes |= plan.floats[j] && (request.extremes.empty() || (j < request.extremes.size() && request.extremes[j]));
  if (plan.lanes != 0 && request.lane_places != 0 && !float_extremes) {
    const auto workers = static_cast<size_t>(std::min<uint64_t>(parallel::concurrency(), most));
    return fold_as_lanes_go(map, plan, tasks, workers, request.lane_places, picking, std::move(fold));
  }
  Partial sums;
  if (float_sums) {
    sums.slots = slots;
    sums.float_sums.assign(slots * width, 0.0);
  }
  // With lanes the groups are taken a batch at a time: the runs fold a
  // batch, listing its summed values lane by lane, then each lane adds its
  // own lists, group after group in row order, while the runs fold the next
  // batch (the lists are read back soon, from the caches), into sums of its
  // own (lanes writing side by side into the totals would share their cache
  // lines). Without lanes one batch is all.
  const bool lanes_pick = plan.lanes != 0;
  const uint64_t pair_bytes = picking ? summed * sizeof(double) : summed * (sizeof(uint32_t) + sizeof(double));
  // A batch holds enough rows that its runs' arrays cost little beside them.
  const uint64_t batch_rows = slots * std::min(run_bound, most) * 16;
  // Two of each: the runs fill one while the lanes read the other.
  std::vector<LanePairs> pairs[2];
  std::vector<SummedValues> kept_values[2];
  std::vector<std::vector<double>> lane_sums(lanes_pick ? plan.lanes * width : 0);
  std::vector<Partial> parts;
  // The batch folded last, whose lanes are still to add it.
  struct Listed {
    size_t first = 0, groups = 0;
    int set = 0;
  };
  std::optional<Listed> listed;
  auto add_lanes = [&](size_t lane, const Listed& batch) {
    if (lane < plan.idle_lane.size() && plan.idle_lane[lane]) return;
    for (size_t j = 0; j < width; ++j) {
      if (!plan.float_sums[j]) continue;
      std::vector<double>& sums = lane_sums[lane * width + j];
      if (sums.empty()) sums.assign(slots, 0.0);
      double* const sum = sums.data();
      for (size_t i = 0; i < batch.groups; ++i) {
        if (!picking) {
          pairs[batch.set][i * width + j].add_lane(lane, [sum](uint32_t slot) -> double& { return sum[slot]; });
          continue;
        }
        add_lane_values(lane_codes_at(request, tasks[batch.first + i].first_position),
                        kept_values[batch.set][i * width + j], plan.lanes, lane, sum);
      }
    }
  };
  int set = 0;
  for (size_t batch_begin = 0, batch_end = 0; batch_begin < tasks.size() || listed; batch_begin = batch_end) {
    ZARN_TRY(check_cancelled());
    batch_end = tasks.size();
    if (plan.lanes != 0) {
      uint64_t bytes = 0, rows = 0;
      for (batch_end = batch_begin; batch_end < tasks.size(); ++batch_end) {
        const uint64_t count = footer->row_groups[tasks[batch_end].group].row_count;
        const bool full = picking ? batch_end - batch_begin >= kPickedGroups || bytes + count * pair_bytes > kPickedBytes
                                  : batch_end - batch_begin >= kListedGroups || bytes + count * pair_bytes > kListedBytes;
        if (batch_end > batch_begin && rows >= batch_rows && full) break;
        bytes += count * pair_bytes;
        rows += count;
      }
      if (picking) {
        kept_values[set].resize(std::max(kept_values[set].size(), (batch_end - batch_begin) * width));
        plan.kept_values = kept_values[set].data();
      } else {
        pairs[set].resize(std::max(pairs[set].size(), (batch_end - batch_begin) * width));
        for (LanePairs& list : pairs[set]) list.low_bit_lanes = true;  // a slot's lane: slot % lanes
        plan.pairs = pairs[set].data();
      }
      plan.batch_first = batch_begin;
    }
    const size_t batch = batch_end - batch_begin;
    // Runs of consecutive groups, as many as the workers and their arrays'
    // memory allow.
    const size_t runs =
        batch == 0 ? 0 : static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>({batch, run_bound, most})));
    if (parts.size() < runs) parts.resize(runs);
    // Float sums in row order, as a serial fold adds them: one more task
    // walks the groups one after the other, reading only those columns,
    // while the runs fold the rest. It is the longest task: it comes first,
    // so that the pool starts it at once rather than after some runs. So do
    // the lanes of the batch before.
    const size_t first_run = float_sums && batch != 0 ? 1 : 0;
    const size_t lane_tasks = listed ? plan.lanes : 0;
    parallel::for_each(lane_tasks + first_run + runs, [&](size_t task) {
      if (task < lane_tasks) {
        if (!scan_cancelled()) add_lanes(task, *listed);
        return;
      }
      task -= lane_tasks;
      if (task < first_run) {
        for (size_t i = batch_begin; i < batch_end && sums.status.ok() && sums.fits; ++i) {
          if (scan_cancelled()) return;
          sums.status = fold_group(map, plan, i, tasks[i], sums, true);
        }
        return;
      }
      const size_t p = task - first_run;
      Partial& part = parts[p];
      part.start(slots, width, ranges);
      if (plan.staged) {
        part.staged.resize(slots * width);
        for (std::vector<double>& staged : part.staged) staged.clear();
      }
      const size_t begin = batch_begin + batch * p / runs, end = batch_begin + batch * (p + 1) / runs;
      for (size_t i = begin; i < end && part.status.ok() && part.fits; ++i) {
        if (scan_cancelled()) return;
        part.status = fold_group(map, plan, i, tasks[i], part, false);
      }
    });
    ZARN_TRY(check_cancelled());
    if (!sums.status.ok()) return std::move(sums.status).error();
    if (!sums.fits) return not_applicable;
    for (size_t p = 0; p < runs; ++p) {
      if (!parts[p].status.ok()) return std::move(parts[p].status).error();
      if (!parts[p].fits) return not_applicable;
    }
    // The runs in row order: an earlier row's first position and extremes
    // win. Each slot is merged on its own: many slots in parallel.
    auto merge = [&](size_t begin, size_t end) {
      for (size_t p = 0; p < runs; ++p) merge_slots(fold, parts[p], begin, end, width, ranges);
    };
    if (slots * runs >= kParallelMerge) parallel::for_range(slots, 1024, merge);
    else merge(0, slots);
    if (plan.staged) {
      // Each slot's sum is its own: added in row order, run after run, the
      // slots in parallel.
      parallel::for_range(slots, 64, [&](size_t begin, size_t end) {
        for (size_t slot = begin; slot < end; ++slot) {
          for (size_t j = 0; j < width; ++j) {
            if (!plan.float_sums[j]) continue;
            double sum = 0.0;
            for (size_t p = 0; p < runs; ++p)
              for (double v : parts[p].staged[j * slots + slot]) sum += v;
            fold.values[slot * width + j].float_sum = sum;
          }
        }
      });
    }
    listed.reset();
    if (lanes_pick && batch != 0) listed = Listed{batch_begin, batch, set};
    set ^= 1;
  }
  if (lanes_pick) {
    for (size_t j = 0; j < width; ++j) {
      if (!plan.float_sums[j]) continue;
      for (uint64_t slot = 0; slot < slots; ++slot) {
        const std::vector<double>& sums = lane_sums[plan.lane_of_slot[slot] * width + j];
        if (!sums.empty()) fold.values[slot * width + j].float_sum = sums[slot];
      }
    }
  }
  if (!float_sums) return fold;
  for (size_t j = 0; j < width; ++j) {
    if (!plan.float_sums[j]) continue;
    for (uint64_t slot = 0; slot < slots; ++slot)
      fold.values[slot * width + j].float_sum = sums.float_sums[j * slots + slot];
  }
  return fold;
}

}  // namespace zarn::storage

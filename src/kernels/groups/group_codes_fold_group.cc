#include "kernels/groups/group_codes_fold_parts.h"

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

namespace zarn::storage::code_fold {

namespace {

bool mask_bit(const RowMask& m, uint64_t r) { return (m[r / 64] >> (r % 64)) & 1; }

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

}  // namespace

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
  // The lane of the unsummed code leaves its rows out: a WHERE that drops
  // half the rows into it would otherwise give that lane half the adding.
  const bool skipping = codes.unsummed && (*codes.unsummed & lane_bits) == wanted;
  const uint16_t skipped = skipping ? *codes.unsummed : 0;
  uint64_t r = 0;
  for (; r + 64 <= rows; r += 64) {
    // The values a page ahead (see kReadAhead).
    for (uint64_t line = 0; line < 8; ++line) read_ahead(x + 8 * r + 64 * line);
    uint64_t bits = lane_rows(by + r, lane_bits, wanted) & (counted ? counted[r / 64] : ~uint64_t{0});
    if (skipping) bits &= ~lane_rows(by + r, static_cast<uint16_t>(0xFFFF), skipped);
    add_bits(r, bits);
  }
  uint64_t tail = 0;
  for (uint64_t i = r; i < rows; ++i)
    tail |= uint64_t{(by[i] & lane_bits) == wanted && !(skipping && by[i] == skipped)} << (i - r);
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
    uint16_t* made = nullptr;
    if (plan.place_codes && !float_sums_only && g.row_count <= plan.place_rows) {
      made = plan.place_codes + place * plan.place_rows;
    } else {
      out.codes.resize(g.row_count);
      made = out.codes.data();
    }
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
        // The rows of an unsummed slot alone in its lane (a dimension's
        // keys its WHERE drops) are listed nowhere: its lane never adds.
        size_t dropped = LanePairs::kNoLane;
        uint64_t dropped_slot = out.slots;
        if (!second && request.unsummed_first && *request.unsummed_first < out.slots &&
            plan.idle_lane[lane_of[*request.unsummed_first]]) {
          dropped_slot = *request.unsummed_first;
          dropped = lane_of[dropped_slot];
        }
        const uint64_t* const now = out.rows.data();
        const uint64_t* const before = out.rows_before.data();
        auto count_of = [now, before, dropped_slot](size_t slot) {
          return slot == dropped_slot ? 0 : static_cast<uint32_t>(now[slot] - before[slot]);
        };
        auto fill = [&](auto skip) {
          if (second) {
            pairs[j].fill_counted(plan.lanes, out.slots, count_of, rows, slot_of, lane_of_slot, value_of, skip);
          } else {
            const uint16_t* const codes = first;
            pairs[j].fill_counted(plan.lanes, out.slots, count_of, rows,
                                  [codes](uint64_t r) { return uint32_t{codes[r]}; }, lane_of_slot, value_of, skip,
                                  dropped);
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

}  // namespace zarn::storage::code_fold

#include "kernels/groups/group_codes_fold.h"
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

namespace zarn::storage {

using namespace code_fold;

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
  // Codes made as the fold goes wait in their place for the picking lanes.
  memory::ScratchVector<uint16_t> place_codes;
  if (picking && plan.request->first_fill) {
    uint64_t most_rows = 0;
    for (const GroupTask& task : tasks) most_rows = std::max<uint64_t>(most_rows, plan.footer->row_groups[task.group].row_count);
    place_codes.resize(places * most_rows);
    plan.place_codes = place_codes.data();
    plan.place_rows = most_rows;
  }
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
        add_lane_values(lane_codes_at(*plan.request, tasks[i].first_position,
                                      plan.place_codes ? plan.place_codes + (i % places) * plan.place_rows : nullptr),
                        kept[place + j], plan.lanes, lane, sum);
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
  // Float extremes keep the batches: a worker's totals cover groups in any
  // order, and of equal extremes the earlier row's wins.
  bool float_extremes = false;
  for (size_t j = 0; j < width; ++j)
    float_extremes |= plan.floats[j] && (request.extremes.empty() || (j < request.extremes.size() && request.extremes[j]));
  const bool with_lanes = summed != 0 && !plan.staged && parallel::concurrency() > 1;
  const bool lanes_go = with_lanes && request.lane_places != 0 && !float_extremes;
  // Lanes that pick their rows out of held codes while the caches hold the
  // values (the lanes then read them from there), else lanes of lists.
  // Codes made as the fold goes are held in the places of lanes that go
  // with the fold, and picked there.
  const bool picking = request.first_fill ? lanes_go : stored <= request.picking_rows;
  const bool lane_by_second = lanes_by_second(request);
  if (with_lanes) {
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
  if (lanes_go) {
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

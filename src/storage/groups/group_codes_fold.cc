#include "storage/groups/group_codes_fold.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/parallel.h"
#include "storage/aggregates/row_masks.h"
#include "storage/file/format/byte_io.h"
#include "storage/file/format/chunk_encoding.h"
#include "storage/file/mmap_scan/column_walk.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/file/mmap_scan/row_group_walk.h"
#include "storage/groups/group_codes_tasks.h"
#include "storage/groups/group_column_values.h"
#include "storage/groups/lane_float_sums.h"

namespace zarn::storage {

namespace {

// What all workers' slot arrays may hold at once.
constexpr uint64_t kWorkerBytes = uint64_t{64} << 20;
// Bounds of staged float sums: the lists and the values they hold.
constexpr uint64_t kMaxStagedLists = uint64_t{1} << 16;
constexpr uint64_t kStagedBytes = uint64_t{1} << 30;
// Bound of the float sums' lane pairs (12 bytes a row and sum).
constexpr uint64_t kLanePairBytes = uint64_t{384} << 20;


struct Partial {
  std::vector<uint64_t> rows;
  std::vector<uint64_t> first_position;
  std::vector<GroupCodeAccumulator> values;
  std::vector<uint64_t> counted;
  // The in-order pass: per value column, per slot, the float sum.
  std::vector<double> float_sums;
  // Staged float sums: per value column, per slot, the run's values in row
  // order (only with FoldPlan::staged).
  std::vector<std::vector<double>> staged;
  uint64_t slots = 0;
  Status status = ok_status();
  bool fits = true;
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
  // Or the runs list each group's values of the wanted float sums by lane
  // (per task and summed column: summed_at[column]), and the lanes add them
  // afterwards, in place of the in-order pass.
  size_t lanes = 0;  // 0: not so
  std::vector<LanePairs>* pairs = nullptr;
  std::vector<size_t> summed_at;
  size_t summed = 0;
};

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

// Folds one row group into `out`. With `float_sums_only`, only adds the
// values of the columns whose float sum is wanted to `out.values` (the pass
// that adds them in row order, group after group).
Status fold_group(Bytes map, const FoldPlan& plan, size_t task_index, const GroupTask& task, Partial& out,
                  bool float_sums_only) {
  const FileFooter& footer = *plan.footer;
  const GroupCodeFoldRequest& request = *plan.request;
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
    ZARN_ASSIGN_OR_RETURN(counted[k], decode_group_column(body, footer, task.group, plan.counted_columns[k], false));
    if (counted[k].present && !counted[k].values) {
      out.fits = false;
      return ok_status();
    }
  }
  const size_t width = plan.value_columns.size();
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

  const uint16_t* first = request.first->codes.data() + task.first_position;
  const uint16_t* second = request.second ? request.second->codes.data() + task.first_position : nullptr;
  const uint64_t k2 = request.second_count;
  const int64_t lo = request.filter ? request.filter->lo : 0, hi = request.filter ? request.filter->hi : 0;
  if (float_sums_only) {
    // Column by column, each a plain loop when no row is left out.
    for (size_t j = 0; j < width; ++j) {
      const Lane& lane = lanes_of_values[j];
      if (!lane.summed || !lane.values) continue;
      double* sums = out.float_sums.data() + j * out.slots;
      if (!deletions && !kept && !filter_values && !lane.some_null && !second) {
        for (uint64_t r = 0; r < rows; ++r) sums[first[r]] += load_le<double>(lane.values + 8 * r);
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
      for (uint64_t r = 0; r < rows; ++r) {
        if (deletions && body.is_deleted(r)) continue;
        if (kept && !mask_bit(*kept, r)) continue;
        if (filter_values) {
          if (bit_at(filter->nulls, r)) continue;
          const int64_t v = load_le<int64_t>(filter_values + 8 * r);
          if (v < lo || v > hi) continue;
        }
        if (lane.some_null && bit_at(lane.nulls, r)) continue;
        sums[uint64_t{first[r]} * k2 + (second ? second[r] : 0)] += load_le<double>(lane.values + 8 * r);
      }
    }
    return ok_status();
  }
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
      if (!column.present || bit_at(column.nulls, r)) continue;
      const int64_t v = load_le<int64_t>(column.values + 8 * r);
      out.counted[slot * ranges + k] += v >= request.counted[k].lo && v <= request.counted[k].hi;
    }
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
  if (kept) {
    // Only the rows the WHERE keeps, a word of the mask at a time.
    for (size_t w = 0; w < kept->size(); ++w)
      for (uint64_t bits = (*kept)[w]; bits != 0; bits &= bits - 1)
        fold_row(64 * w + static_cast<uint64_t>(std::countr_zero(bits)));
  } else {
    for (uint64_t r = 0; r < rows; ++r) {
      if (deletions && body.is_deleted(r)) continue;
      fold_row(r);
    }
  }
  if (plan.lanes == 0) return ok_status();
  // The group's pairs of each wanted float sum, by the slot's lane.
  const size_t lanes = plan.lanes;
  for (size_t j = 0; j < width; ++j) {
    const Lane& lane = lanes_of_values[j];
    if (!lane.summed) continue;
    LanePairs& pairs = (*plan.pairs)[task_index * plan.summed + plan.summed_at[j]];
    if (!lane.values) continue;  // only NULLs: no pair
    const uint8_t* const x = lane.values;
    auto slot_of = [&](uint64_t r) {
      return static_cast<uint32_t>(uint64_t{first[r]} * k2 + (second ? second[r] : 0));
    };
    auto lane_of = [&](uint32_t slot) { return static_cast<uint8_t>(slot % lanes); };
    auto value_of = [&](uint64_t r) { return load_le<double>(x + 8 * r); };
    if (!deletions && !kept && !filter_values && !lane.some_null) {
      pairs.fill(lanes, rows, slot_of, lane_of, value_of, [](uint64_t) { return false; });
      continue;
    }
    pairs.fill(lanes, rows, slot_of, lane_of, value_of, [&](uint64_t r) {
      if (deletions && body.is_deleted(r)) return true;
      if (kept && !mask_bit(*kept, r)) return true;
      if (filter_values) {
        if (bit_at(filter->nulls, r)) return true;
        const int64_t v = load_le<int64_t>(filter_values + 8 * r);
        if (v < lo || v > hi) return true;
      }
      return lane.some_null && bit_at(lane.nulls, r);
    });
  }
  return ok_status();
}

}  // namespace

std::optional<FoldColumns> fold_columns(const TableSchema& schema, const GroupCodeFoldRequest& request) {
  FoldColumns out;
  for (const std::string& name : request.values) {
    const std::optional<size_t> position = schema.column_index(name);
    if (!position) return std::nullopt;
    const StorageTypeCode code = schema.columns[*position].second;
    if (code != type_code::kInt64 && code != type_code::kFloat64) return std::nullopt;
    out.values.push_back(*position);
    out.floats.push_back(code == type_code::kFloat64);
  }
  for (const GroupCodeRange& range : request.counted) {
    const std::optional<size_t> position = schema.column_index(range.column);
    if (!position || schema.columns[*position].second != type_code::kInt64) return std::nullopt;
    out.counted.push_back(*position);
  }
  return out;
}

FastPath<SharedFooter> fold_footer(OnDemandStorage& t, const GroupCodeFoldRequest& request) {
  if (!request.first || request.first_count == 0 || request.second_count == 0) return not_applicable;
  if (uint64_t{request.first_count} * request.second_count > kMaxFoldSlots) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(SharedFooter footer, load_footer_cached(t));
  if (!footer) return not_applicable;
  const uint64_t stored = stored_row_count(*footer);
  if (request.first->codes.size() != stored || (request.second && request.second->codes.size() != stored))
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
    if (code != type_code::kInt64) return not_applicable;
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

  // Runs of consecutive groups, as many as the workers and their arrays'
  // memory allow.
  const uint64_t part_bytes = slots * (16 + 8 * ranges + width * sizeof(GroupCodeAccumulator)) + 1;
  const uint64_t most = std::max<uint64_t>(1, kWorkerBytes / part_bytes);
  const size_t runs = static_cast<size_t>(
      std::max<uint64_t>(1, std::min<uint64_t>({tasks.size(), 2 * uint64_t{parallel::concurrency()}, most})));
  std::vector<Partial> parts(runs);
  // Float sums in row order, as a serial fold adds them: one more task
  // walks the groups one after the other, reading only those columns,
  // while the runs fold the rest.
  const size_t summed = static_cast<size_t>(std::count(plan.float_sums.begin(), plan.float_sums.end(), true));
  // Staged when the WHERE keeps few rows (else the lists cost more than the
  // in-order pass) and the lists fit: a list per run, slot and sum.
  uint64_t kept = 0;
  for (const RowMask& mask : plan.masks) kept += mask_count(mask);
  plan.staged = summed != 0 && plan.test && kept <= stored / 4 && runs * slots * summed <= kMaxStagedLists &&
                kept * summed * sizeof(double) <= kStagedBytes;
  // Else lanes, when their pairs fit; else the in-order pass.
  std::vector<LanePairs> pairs;
  if (summed != 0 && !plan.staged && stored * summed * 12 <= kLanePairBytes) {
    plan.lanes = float_sum_lanes();
    plan.summed = summed;
    plan.summed_at.assign(width, 0);
    for (size_t j = 0, at = 0; j < width; ++j)
      if (plan.float_sums[j]) plan.summed_at[j] = at++;
    pairs.resize(tasks.size() * summed);
    plan.pairs = &pairs;
  }
  const bool float_sums = summed != 0 && !plan.staged && plan.lanes == 0;
  Partial sums;
  if (float_sums) {
    sums.slots = slots;
    sums.float_sums.assign(slots * width, 0.0);
  }
  // The in-order pass is the longest task: it comes first, so that the pool
  // starts it at once rather than after some runs.
  const size_t first_run = float_sums ? 1 : 0;
  parallel::for_each(runs + first_run, [&](size_t task) {
    if (task < first_run) {
      for (size_t i = 0; i < tasks.size() && sums.status.ok() && sums.fits; ++i) {
        if (scan_cancelled()) return;
        sums.status = fold_group(map, plan, i, tasks[i], sums, true);
      }
      return;
    }
    const size_t p = task - first_run;
    Partial& part = parts[p];
    part.rows.assign(slots, 0);
    part.first_position.assign(slots, UINT64_MAX);
    part.values.assign(slots * width, GroupCodeAccumulator{});
    part.counted.assign(slots * ranges, 0);
    part.slots = slots;
    if (plan.staged) part.staged.resize(slots * width);
    const size_t begin = tasks.size() * p / runs, end = tasks.size() * (p + 1) / runs;
    for (size_t i = begin; i < end && part.status.ok() && part.fits; ++i) {
      if (scan_cancelled()) return;
      part.status = fold_group(map, plan, i, tasks[i], part, false);
    }
  });
  ZARN_TRY(check_cancelled());
  if (!sums.status.ok()) return std::move(sums.status).error();
  if (!sums.fits) return not_applicable;
  for (Partial& part : parts) {
    if (!part.status.ok()) return std::move(part.status).error();
    if (!part.fits) return not_applicable;
  }

  GroupCodeFold fold;
  fold.slots = slots;
  fold.float_values = plan.floats;
  fold.rows = std::move(parts[0].rows);
  fold.first_position = std::move(parts[0].first_position);
  fold.values = std::move(parts[0].values);
  fold.counted = std::move(parts[0].counted);
  for (size_t p = 1; p < runs; ++p) {
    const Partial& part = parts[p];
    for (uint64_t s = 0; s < slots; ++s) {
      if (part.rows[s] == 0) continue;
      if (fold.rows[s] == 0) fold.first_position[s] = part.first_position[s];
      fold.rows[s] += part.rows[s];
      for (size_t j = 0; j < width; ++j) add_later(fold.values[s * width + j], part.values[s * width + j]);
      for (size_t k = 0; k < ranges; ++k) fold.counted[s * ranges + k] += part.counted[s * ranges + k];
    }
  }
  if (plan.staged) {
    // Each slot's sum is its own: added in row order, run after run, the
    // slots in parallel.
    parallel::for_range(slots, 64, [&](size_t begin, size_t end) {
      for (size_t slot = begin; slot < end; ++slot) {
        for (size_t j = 0; j < width; ++j) {
          if (!plan.float_sums[j]) continue;
          double sum = 0.0;
          for (const Partial& part : parts)
            for (double v : part.staged[j * slots + slot]) sum += v;
          fold.values[slot * width + j].float_sum = sum;
        }
      }
    });
    return fold;
  }
  if (plan.lanes != 0) {
    // Each lane adds its slots' pairs, group after group in row order.
    parallel::for_each(plan.lanes, [&](size_t lane) {
      for (size_t j = 0; j < width; ++j) {
        if (!plan.float_sums[j]) continue;
        GroupCodeAccumulator* const accs = fold.values.data() + j;
        for (size_t i = 0; i < tasks.size(); ++i)
          pairs[i * summed + plan.summed_at[j]].add_lane(
              lane, [&](uint32_t slot) -> double& { return accs[size_t{slot} * width].float_sum; });
      }
    });
    return fold;
  }
  for (size_t j = 0; j < width; ++j) {
    if (!plan.float_sums[j]) continue;
    for (uint64_t slot = 0; slot < slots; ++slot)
      fold.values[slot * width + j].float_sum = sums.float_sums[j * slots + slot];
  }
  return fold;
}

}  // namespace zarn::storage

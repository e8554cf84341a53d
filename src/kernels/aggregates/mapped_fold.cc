#include "kernels/aggregates/mapped_fold.h"

#include <bit>
#include <cmath>
#include <limits>

#include "common/memory.h"
#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "kernels/aggregates/group_values.h"
#include "kernels/aggregates/row_masks.h"
#include "storage/chunks/chunk_source.h"
#include "kernels/groups/group_totals.h"
#include "kernels/groups/lane_pipeline.h"

namespace zarn::storage {

namespace {

// Below this many rows a pool task costs more than the groups it folds.
constexpr uint64_t kParallelRows = 50000;

// Groups whose kept float values wait for their sums at once: folds run at
// most this far ahead of the additions.
constexpr size_t kPlaces = 16;

struct Column {
  size_t position = 0;
  StorageTypeCode code = 0;
  bool numbers = false;
  bool extremes = true;
};

// A group's kept float values of one column: a scratch buffer (grown
// without zeroing) reused by the groups folded later in its place.
using FloatValues = memory::ScratchVector<double>;

// One group's share. Its float values wait in a place shared with the
// groups folded `kPlaces` before and after it, until their sums add them.
struct GroupShare {
  Status status = ok_status();
  uint64_t rows = 0;
  std::vector<ColumnTotals> columns;
  std::vector<FloatValues>* float_values = nullptr;
  std::vector<uint64_t> indicators;
};

// How a kind's stored 64-bit cells read: the value the general read shows,
// what it adds to a sum, and a key whose signed order is the value's order.
struct SignedCells {
  static int64_t value(int64_t cell) { return cell; }
  static __int128 addend(int64_t v) { return v; }
  static int64_t order(int64_t v) { return v; }
};
struct UnsignedCells {
  static int64_t value(int64_t cell) { return cell; }
  static __int128 addend(int64_t v) { return static_cast<uint64_t>(v); }
  static int64_t order(int64_t v) { return v ^ std::numeric_limits<int64_t>::min(); }
};
struct DayCells {  // a date's low 32 bits, as the read gives them
  static int64_t value(int64_t cell) { return static_cast<int32_t>(static_cast<uint32_t>(cell)); }
  static __int128 addend(int64_t v) { return v; }
  static int64_t order(int64_t v) { return v; }
};

int64_t order_of(StorageTypeCode code, int64_t v) { return code == type_code::kUInt64 ? UnsignedCells::order(v) : v; }

void take_extremes(ColumnTotals& into, const ColumnTotals& part, bool first) {
  if (into.is_float) {
    if (first || float_less(part.float_min, into.float_min)) into.float_min = part.float_min;
    if (first || float_less(into.float_max, part.float_max)) into.float_max = part.float_max;
  } else {
    const StorageTypeCode code = into.code;
    if (first || order_of(code, part.int_min) < order_of(code, into.int_min)) into.int_min = part.int_min;
    if (first || order_of(code, part.int_max) > order_of(code, into.int_max)) into.int_max = part.int_max;
  }
}

template <class Cells>
Status fold_integers(const ColumnGroup& g, const RowMask& present, bool extremes, ColumnTotals& out) {
  __int128 sum = 0;
  if (!extremes) {
    ZARN_TRY(for_each_kept_int(g, present, [&](int64_t cell) { sum += Cells::addend(Cells::value(cell)); }));
    out.int_sum = sum;
    return ok_status();
  }
  int64_t lo = 0, hi = 0;
  bool first = true;
  ZARN_TRY(for_each_kept_int(g, present, [&](int64_t cell) {
    const int64_t x = Cells::value(cell);
    sum += Cells::addend(x);
    if (first || Cells::order(x) < Cells::order(lo)) lo = x;
    if (first || Cells::order(x) > Cells::order(hi)) hi = x;
    first = false;
  }));
  out.int_sum = sum, out.int_min = lo, out.int_max = hi;
  return ok_status();
}

Status fold_column(const OpenGroup& group, const Column& c, const RowMask& kept, ColumnTotals& out,
                   FloatValues* floats) {
  RowMask present = group.not_null(c.position);
  mask_and(present, kept);
  out.count = mask_count(present);
  if (!c.numbers || out.count == 0) return ok_status();
  const ColumnGroup g = *group.column_group(c.position, c.code);
  if (!out.is_float) {
    if (c.code == type_code::kUInt64) return fold_integers<UnsignedCells>(g, present, c.extremes, out);
    if (c.code == type_code::kDate) return fold_integers<DayCells>(g, present, c.extremes, out);
    return fold_integers<SignedCells>(g, present, c.extremes, out);
  }
  // Written through a pointer: the mask's count is the number of values
  // visited, and a push per value kept the vector's end in memory.
  floats->resize(out.count);
  double* const begin = floats->data();
  double* at = begin;
  double* const end = at + out.count;
  auto put = [&](double x) {
    if (at != end) *at++ = x;
  };
  if (!c.extremes) {
    ZARN_TRY(for_each_kept_float(g, present, put));
    floats->resize(static_cast<size_t>(at - begin));
    return ok_status();
  }
  double lo = 0, hi = 0;
  bool first = true;
  ZARN_TRY(for_each_kept_float(g, present, [&](double x) {
    put(x);
    if (first || float_less(x, lo)) lo = x;
    if (first || float_less(hi, x)) hi = x;
    first = false;
  }));
  floats->resize(static_cast<size_t>(at - begin));
  out.float_min = lo, out.float_max = hi;
  return ok_status();
}

void start_totals(ColumnTotals& totals, StorageTypeCode code) {
  totals.code = code;
  totals.is_float = is_float_code(code);
}

struct Compiled {
  std::optional<RowTest> where;
  std::vector<Column> columns;
  std::vector<RowTest> indicators;
  std::vector<size_t> read;  // every schema position a group must open
};

Status fold_group(Bytes map, const FileFooter& footer, const Compiled& plan, const RowGroupTask& task,
                  GroupShare& share) {
  share.columns.resize(plan.columns.size());
  for (size_t i = 0; i < plan.columns.size(); ++i) start_totals(share.columns[i], plan.columns[i].code);
  if (share.float_values)
    for (FloatValues& values : *share.float_values) values.clear();
  share.indicators.assign(plan.indicators.size(), 0);
  if (plan.where && group_ruled_out(*plan.where, footer, task.group)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(OpenGroup group, open_group(map, footer, task.group, plan.read));
  RowMask kept = group.live();
  if (plan.where) {
    ZARN_ASSIGN_OR_RETURN(RowMask passed, evaluate_row_test(*plan.where, group, footer.schema));
    mask_and(kept, passed);
  }
  share.rows = mask_count(kept);
  if (share.rows == 0) return ok_status();
  for (size_t i = 0; i < plan.columns.size(); ++i)
    ZARN_TRY(fold_column(group, plan.columns[i], kept, share.columns[i],
                         share.float_values ? &(*share.float_values)[i] : nullptr));
  for (size_t i = 0; i < plan.indicators.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(RowMask holds, evaluate_row_test(plan.indicators[i], group, footer.schema));
    mask_and(holds, kept);
    share.indicators[i] = mask_count(holds);
  }
  return ok_status();
}

FastPath<Compiled> compile_request(const FileFooter& footer, const FoldRequest& request) {
  Compiled plan;
  if (request.where) {
    plan.where = compile_row_test(*request.where, footer.schema);
    if (!plan.where) return not_applicable;
    row_test_columns(*plan.where, plan.read);
  }
  for (const ScanFilter* f : request.indicators) {
    auto test = compile_row_test(*f, footer.schema);
    if (!test) return not_applicable;
    row_test_columns(*test, plan.read);
    plan.indicators.push_back(std::move(*test));
  }
  for (const FoldColumnRequest& r : request.columns) {
    const auto position = footer.schema.column_index(r.name);
    if (!position) return not_applicable;
    const StorageTypeCode code = footer.schema.columns[*position].second;
    if (r.numbers && !is_eight_byte_code(code) && code != type_code::kBool) return not_applicable;
    plan.columns.push_back({*position, code, r.numbers, r.extremes});
    if (std::find(plan.read.begin(), plan.read.end(), *position) == plan.read.end()) plan.read.push_back(*position);
  }
  return plan;
}

}  // namespace

FastPath<FoldTotals> fold_mapped_rows(OnDemandStorage& t, const FoldRequest& request) {
  auto source = ChunkSource::open(t);
  if (!source.ok()) return std::move(source).error();
  if (!*source) return not_applicable;
  const FileFooter& f = (*source)->footer();
  auto compiled = compile_request(f, request);
  if (!compiled.ok()) return std::move(compiled).without_value<FoldTotals>();
  const Compiled& plan = compiled.value();

  auto held = (*source)->hold();
  if (!held.ok()) return std::move(held).error();
  if (!*held) return not_applicable;
  const Bytes map = (*source)->map();
  const std::vector<RowGroupTask>& tasks = (*source)->groups();
  std::vector<GroupShare> shares(tasks.size());
  uint64_t rows = 0;
  for (const RowGroupTask& task : tasks) rows += f.row_groups[task.group].row_count;

  // Each float sum is a lane adding its column's kept values in row order,
  // group after group, soon after each group is folded (so the additions
  // overlap the later groups' folds and only a few groups' values wait).
  std::vector<size_t> float_lanes;
  for (size_t i = 0; i < plan.columns.size(); ++i)
    if (plan.columns[i].numbers && is_float_code(plan.columns[i].code)) float_lanes.push_back(i);
  const size_t workers =
      tasks.size() >= 2 && rows >= kParallelRows ? std::max<size_t>(1, parallel::concurrency()) : 1;
  const size_t places = std::min(kPlaces, std::max<size_t>(1, tasks.size()));
  std::vector<std::vector<FloatValues>> waiting(float_lanes.empty() ? 0 : places,
                                                std::vector<FloatValues>(plan.columns.size()));
  std::vector<double> lane_sums(float_lanes.size(), 0.0);
  auto fold = [&](size_t, size_t i) {
    shares[i].float_values = &waiting[i % places];
    shares[i].status = fold_group(map, f, plan, tasks[i], shares[i]);
    return shares[i].status.ok();
  };
  auto add = [&](size_t lane, size_t i) {
    const FloatValues& values = waiting[i % places][float_lanes[lane]];
    double sum = lane_sums[lane];
    for (double x : values) sum += x;
    lane_sums[lane] = sum;
  };
  if (float_lanes.empty()) {
    // No float sum: nothing waits, each share is joined after all are folded.
    auto one = [&](size_t i) { shares[i].status = fold_group(map, f, plan, tasks[i], shares[i]); };
    if (workers > 1) parallel::for_each(tasks.size(), one);
    else for (size_t i = 0; i < tasks.size(); ++i) one(i);
  } else {
    run_lane_pipeline(workers, tasks.size(), float_lanes.size(), places, fold, add,
                      [] { return cancel_requested(); });
    ZARN_TRY(check_cancelled());
  }

  FoldTotals totals;
  totals.columns.resize(plan.columns.size());
  totals.indicators.assign(plan.indicators.size(), 0);
  for (size_t i = 0; i < plan.columns.size(); ++i) start_totals(totals.columns[i], plan.columns[i].code);
  for (GroupShare& share : shares) {
    if (!share.status.ok()) return std::move(share.status).error();
    totals.rows += share.rows;
    for (size_t i = 0; i < plan.indicators.size(); ++i) totals.indicators[i] += share.indicators[i];
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      ColumnTotals& into = totals.columns[i];
      const ColumnTotals& part = share.columns[i];
      if (part.count == 0) continue;
      if (plan.columns[i].numbers) {
        take_extremes(into, part, into.count == 0);
        into.int_sum += part.int_sum;
      }
      into.count += part.count;
    }
  }
  for (size_t l = 0; l < float_lanes.size(); ++l) totals.columns[float_lanes[l]].float_sum = lane_sums[l];
  return totals;
}

}  // namespace zarn::storage

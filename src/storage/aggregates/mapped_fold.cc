/*
 * Computes row counts, sums, extremes and condition counts straight from a table's mapped file.
 * compile_request first turns names and filters into positions and tests, then fold_group works
 * through one row group at a time into a GroupShare of its own, and fold_mapped_rows adds the
 * shares up in task order. Where the request or the table does not suit this path the answer is
 * not_applicable rather than an error. Groups may run in parallel, but the totals come out the
 * same, since merging is done by one thread in a fixed order.
 */
#include "storage/aggregates/mapped_fold.h"

#include <bit>
#include <cmath>

#include "common/tasks/parallel.h"
#include "storage/aggregates/group_values.h"
#include "storage/aggregates/row_masks.h"
#include "storage/file/format/column_types.h"
#include "storage/file/mmap_scan/mapped_view.h"
#include "storage/groups/group_totals.h"

namespace zarn::storage {

namespace {

// Below this many rows a pool task costs more than the groups it folds.
constexpr uint64_t kParallelRows = 50000;

// A requested column after name lookup. With `numbers` off only its non-null rows are counted,
// which works for any type; `extremes` off leaves minimum and maximum unset.
struct Column {
  size_t position = 0;
  StorageTypeCode code = 0;
  bool numbers = false;
  bool extremes = true;
};

// One group's share; float values kept for the sums, which are added in
// row order once every group is done.
struct GroupShare {
  // Each group keeps its own outcome because the tasks return nothing; the merge looks at it
  // later.
  Status status = ok_status();
  uint64_t rows = 0;
  std::vector<ColumnTotals> columns;
  std::vector<std::vector<double>> float_values;
  std::vector<uint64_t> indicators;
};

// `first` says that `into` holds no value yet, so the part's extremes are taken without comparing.
// For a column folded without extremes the numbers compared here are untouched starting values and
// mean nothing.
void take_extremes(ColumnTotals& into, const ColumnTotals& part, bool first) {
  if (into.is_float) {
    if (first || float_less(part.float_min, into.float_min)) into.float_min = part.float_min;
    if (first || float_less(into.float_max, part.float_max)) into.float_max = part.float_max;
  } else {
    if (first || part.int_min < into.int_min) into.int_min = part.int_min;
    if (first || part.int_max > into.int_max) into.int_max = part.int_max;
  }
}

Status fold_column(const OpenGroup& group, const Column& c, const RowMask& kept, ColumnTotals& out,
                   std::vector<double>& floats) {
  RowMask present = group.not_null(c.position);
  // With rows kept as 0110 and non-null rows 1011, the mask becomes 0010 and the count is 1,
  // although the group has 2 kept rows.
  mask_and(present, kept);
  out.count = mask_count(present);
  if (!c.numbers || out.count == 0) return ok_status();
  // The result is dereferenced unchecked. That relies on compile_request, which lists the position
  // in `read` and admits only int64 and float64 for `numbers`.
  const ColumnGroup g = *group.column_group(c.position, c.code);
  if (!out.is_float && !c.extremes) {
    // Two values near 9.2e18 already exceed an int64, so the sum is carried in 128 bits.
    __int128 sum = 0;
    ZARN_TRY(for_each_kept_int(g, present, [&](int64_t x) { sum += x; }));
    out.int_sum = sum;
    return ok_status();
  }
  if (!out.is_float) {
    __int128 sum = 0;
    int64_t lo = 0, hi = 0;
    // `lo` and `hi` start at 0, which is no real value: for 5 and 9 the minimum would stay 0 if
    // the first value were not taken unconditionally.
    bool first = true;
    ZARN_TRY(for_each_kept_int(g, present, [&](int64_t x) {
      sum += x;
      if (first || x < lo) lo = x;
      if (first || x > hi) hi = x;
      first = false;
    }));
    out.int_sum = sum, out.int_min = lo, out.int_max = hi;
    return ok_status();
  }
  floats.reserve(out.count);
  // Values are collected, not summed, because float addition depends on grouping: 1e16 + 1 + 1
  // added one by one stays 1e16, while a subtotal of 2 would give 1e16 + 2.
  if (!c.extremes) return for_each_kept_float(g, present, [&](double x) { floats.push_back(x); });
  double lo = 0, hi = 0;
  bool first = true;
  ZARN_TRY(for_each_kept_float(g, present, [&](double x) {
    floats.push_back(x);
    if (first || float_less(x, lo)) lo = x;
    if (first || float_less(hi, x)) hi = x;
    first = false;
  }));
  out.float_min = lo, out.float_max = hi;
  return ok_status();
}

// Built once and then shared read-only by all group tasks.
struct Compiled {
  std::optional<RowTest> where;
  std::vector<Column> columns;
  std::vector<RowTest> indicators;
  std::vector<size_t> read;  // every schema position a group must open
};

Status fold_group(Bytes map, const FileFooter& footer, const Compiled& plan, const RowGroupTask& task,
                  GroupShare& share) {
  // Sizing comes before any early return, since the merge indexes these vectors even for a group
  // that was ruled out or kept no rows.
  share.columns.resize(plan.columns.size());
  for (size_t i = 0; i < plan.columns.size(); ++i) share.columns[i].is_float = plan.columns[i].code == type_code::kFloat64;
  share.float_values.resize(plan.columns.size());
  share.indicators.assign(plan.indicators.size(), 0);
  // The footer alone can show that no row passes, which saves opening the group.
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
    ZARN_TRY(fold_column(group, plan.columns[i], kept, share.columns[i], share.float_values[i]));
  for (size_t i = 0; i < plan.indicators.size(); ++i) {
    ZARN_ASSIGN_OR_RETURN(RowMask holds, evaluate_row_test(plan.indicators[i], group, footer.schema));
    // An indicator counts only rows that also passed `where`, so it can never exceed share.rows.
    mask_and(holds, kept);
    share.indicators[i] = mask_count(holds);
  }
  return ok_status();
}

// All or nothing: one filter that does not compile, one unknown column or one sum over another
// type makes the whole request not applicable, before any group is opened.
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
    if (r.numbers && code != type_code::kInt64 && code != type_code::kFloat64) return not_applicable;
    plan.columns.push_back({*position, code, r.numbers, r.extremes});
    // A column may be requested twice or already be needed by a filter, and its position is added
    // only if absent.
    if (std::find(plan.read.begin(), plan.read.end(), *position) == plan.read.end()) plan.read.push_back(*position);
  }
  return plan;
}

}  // namespace

FastPath<FoldTotals> fold_mapped_rows(OnDemandStorage& t, const FoldRequest& request) {
  auto footer = load_footer_cached(t);
  if (!footer.ok()) return std::move(footer).error();
  if (!*footer) return not_applicable;
  const FileFooter& f = **footer;
  auto compiled = compile_request(f, request);
  if (!compiled.ok()) return std::move(compiled).without_value<FoldTotals>();
  const Compiled& plan = compiled.value();

  auto mapped = MappedTable::lock(t);
  if (!mapped.ok()) return std::move(mapped).error();
  if (!*mapped) return not_applicable;
  // `map` refers to the bytes of `mapped`, which therefore stays in scope until all groups are
  // folded.
  const Bytes map = (*mapped)->bytes();
  const std::vector<RowGroupTask> tasks = row_group_tasks(f);
  std::vector<GroupShare> shares(tasks.size());
  uint64_t rows = 0;
  for (const RowGroupTask& task : tasks) rows += f.row_groups[task.group].row_count;
  // Each call writes only shares[i], and the vector already has its final size, so tasks need no
  // lock between them.
  auto one = [&](size_t i) { shares[i].status = fold_group(map, f, plan, tasks[i], shares[i]); };
  // Rows are counted before filtering. Two groups of 30000 go to the pool, while a single group of
  // 200000 stays here, as there is nothing to divide.
  if (tasks.size() >= 2 && rows >= kParallelRows) {
    parallel::for_each(tasks.size(), one);
  } else {
    for (size_t i = 0; i < tasks.size(); ++i) one(i);
  }

  FoldTotals totals;
  totals.columns.resize(plan.columns.size());
  totals.indicators.assign(plan.indicators.size(), 0);
  // take_extremes branches on is_float of the total, so it must be set before the first share is
  // merged.
  for (size_t i = 0; i < plan.columns.size(); ++i) totals.columns[i].is_float = plan.columns[i].code == type_code::kFloat64;
  for (GroupShare& share : shares) {
    // The first failed group in task order decides the error, whichever finished first, and the
    // partial totals are discarded.
    if (!share.status.ok()) return std::move(share.status).error();
    totals.rows += share.rows;
    for (size_t i = 0; i < plan.indicators.size(); ++i) totals.indicators[i] += share.indicators[i];
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      ColumnTotals& into = totals.columns[i];
      const ColumnTotals& part = share.columns[i];
      // A share without values has no extremes to offer and must not be taken as the first. For
      // groups holding 5 and 9, nothing, and 2, the minimum goes from 5 to 2, the sum is 16 and
      // the count 3.
      if (part.count == 0) continue;
      if (plan.columns[i].numbers) {
        // This must come before the count is raised below, because into.count == 0 is what marks
        // the first share with values.
        take_extremes(into, part, into.count == 0);
        into.int_sum += part.int_sum;
        // Added one by one in row order, as one pass over the rows adds them.
        for (double x : share.float_values[i]) into.float_sum += x;
      }
      into.count += part.count;
    }
  }
  return totals;
}

}  // namespace zarn::storage

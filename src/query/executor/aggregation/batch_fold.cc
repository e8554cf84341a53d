#include "query/executor/aggregation/batch_fold.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "common/tasks/cancel.h"
#include "common/tasks/parallel.h"
#include "kernels/group_kernels.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/projection.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

namespace {

// The fold charge follows the plan's size: growth is charged after every
// batch, and everything is given back when the fold declines or fails.
class Charge {
 public:
  explicit Charge(AggregationBudget& budget) : budget_(budget) {}
  Status follow(const BatchGroupPlan& plan) {
    const uint64_t now = plan.charge();
    if (now <= held_) return ok_status();
    ZARN_TRY(budget_.charge(now - held_));
    held_ = now;
    return ok_status();
  }
  void give_back() {
    budget_.release(held_);
    held_ = 0;
  }

 private:
  AggregationBudget& budget_;
  uint64_t held_ = 0;
};

// The selected rows of `batch` for which `predicate` is true, all selected;
// none when its evaluation fails.
std::optional<storage::ScanBatch> keep_matching(storage::ScanBatch batch, const sql::SqlExpr& predicate) {
  const uint64_t base = batch.base_row;
  auto rows = storage::scan_output_schema(std::move(batch));
  if (!rows.ok()) return std::nullopt;
  // Only the columns the predicate reads are decoded: the key lanes take
  // dictionary text entry by entry.
  std::vector<std::string> read;
  sql::collect_expr_columns_into(predicate, read);
  auto input = *rows;
  for (int i = 0; i < input->num_columns(); ++i) {
    const std::string& name = input->schema()->field(i)->name();
    const bool named = std::any_of(read.begin(), read.end(), [&](const std::string& r) {
      return strip_table_qualifier(r) == name;
    });
    if (!named) continue;
    auto decoded = decode_dictionary_column(input->column(i));
    if (decoded == input->column(i)) continue;
    auto replaced = input->SetColumn(i, arrow::field(name, decoded->type(), true), decoded);
    if (!replaced.ok()) return std::nullopt;
    input = *replaced;
  }
  auto kept = filter_by_predicate(input, predicate);
  if (!kept.ok()) return std::nullopt;
  return storage::project_scan_batch(std::move(kept).value(), base);
}

// One source folded into `plan`.
FastPath<uint64_t> fold_source(storage::BatchSource& source, FoldFilter filter, BatchGroupPlan& plan,
                               Charge& charge) {
  uint64_t batches = 0, position = 0;
  const storage::PreparedScanFilter prepared(filter.filter);
  for (;;) {
    auto filtered = source.next_selected(prepared, position, filter.filter_first);
    if (filtered.is_error()) return std::move(filtered).error();
    if (!filtered.applicable()) return not_applicable;
    if (!filtered.value()) return batches;
    position += filtered.value()->row_count;
    if (filter.predicate) {
      auto kept = keep_matching(std::move(*filtered.value()), *filter.predicate);
      if (!kept || !plan.fold(*kept)) return not_applicable;
    } else if (!plan.fold(*filtered.value())) {
      return not_applicable;
    }
    auto charged = charge.follow(plan);
    if (!charged.ok()) return std::move(charged).error();
    ++batches;
  }
}

}  // namespace

FastPath<FoldOutcome> run_serial_batch_fold(storage::BatchSource& source, FoldFilter filter,
                                            BatchGroupPlan empty_plan, AggregationBudget& budget) {
  Charge charge(budget);
  auto batches = fold_source(source, filter, empty_plan, charge);
  if (!batches.ok()) {
    charge.give_back();
    if (batches.is_error()) return std::move(batches).error();
    return not_applicable;
  }
  return FoldOutcome{std::move(empty_plan), batches.value()};
}

FastPath<FoldOutcome> run_parallel_batch_fold(std::vector<storage::BatchSource>& partitions, FoldFilter filter,
                                              const BatchGroupPlan& empty_plan,
                                              AggregationBudget& budget, bool concurrent) {
  struct Partial {
    std::optional<BatchGroupPlan> plan;
    std::optional<Charge> charge;
    FastPath<uint64_t> batches = not_applicable;
  };
  std::vector<Partial> partials(partitions.size());
  auto fold_one = [&](size_t i) {
    Partial& p = partials[i];
    p.plan = empty_plan;
    p.plan->stage_float_sums();
    p.charge.emplace(budget);
    p.batches = fold_source(partitions[i], filter, *p.plan, *p.charge);
  };
  if (concurrent) {
    parallel::for_each(partitions.size(), fold_one);
  } else {
    for (size_t i = 0; i < partitions.size(); ++i) fold_one(i);
  }

  auto give_back_all = [&] {
    for (auto& p : partials)
      if (p.charge) p.charge->give_back();
  };
  for (auto& p : partials) {
    if (p.batches.is_error()) {
      Error e = std::move(p.batches).error();
      give_back_all();
      return e;
    }
    if (!p.batches.applicable()) {
      give_back_all();
      return not_applicable;
    }
  }
  // Each partition merged into the one before it, pairs side by side, then
  // pairs of pairs: a later partition always follows the earlier ones, so
  // the groups are numbered and the float values kept in row order as one
  // merge after another would (many groups made that chain the longest
  // part of the fold, a plan's freeing included).
  std::atomic<bool> refused{false};
  std::vector<Status> failures(partials.size(), ok_status());
  for (size_t step = 1; step < partials.size(); step *= 2) {
    std::vector<size_t> into;
    for (size_t i = 0; i + step < partials.size(); i += 2 * step) into.push_back(i);
    auto merge_pair = [&](size_t k) {
      Partial& earlier = partials[into[k]];
      Partial& later = partials[into[k] + step];
      if (!earlier.plan->merge(*later.plan)) {
        refused.store(true, std::memory_order_relaxed);
        return;
      }
      earlier.batches.value() += later.batches.value();
      later.charge->give_back();
      later.charge.reset();
      later.plan.reset();
      failures[into[k]] = earlier.charge->follow(*earlier.plan);
    };
    if (concurrent) {
      parallel::for_each(into.size(), merge_pair);
    } else {
      for (size_t k = 0; k < into.size(); ++k) merge_pair(k);
    }
    if (refused.load(std::memory_order_relaxed)) {
      give_back_all();
      return not_applicable;
    }
    for (Status& failure : failures)
      if (!failure.ok()) {
        give_back_all();
        return std::move(failure).error();
      }
  }
  Partial& whole = partials[0];
  FoldOutcome out{std::move(*whole.plan), whole.batches.value()};
  whole.plan.reset();
  out.plan.settle_float_sums();
  whole.charge->give_back();
  Charge target(budget);
  auto charged = target.follow(out.plan);
  if (!charged.ok()) {
    target.give_back();
    return std::move(charged).error();
  }
  return out;
}

FastPath<std::optional<FoldOutcome>> run_ordered_batch_fold(std::vector<storage::BatchSource>& partitions,
                                                            FoldFilter filter, const BatchGroupPlan& empty_plan,
                                                            AggregationBudget& budget, uint64_t workers,
                                                            size_t few_groups) {
  using Out = FastPath<std::optional<FoldOutcome>>;
  if (partitions.empty()) return std::optional<FoldOutcome>();
  // Each partition's partial plan, kept until every lane has added it.
  struct Partial {
    std::optional<BatchGroupPlan> plan;
    std::optional<Charge> charge;
    uint64_t batches = 0;
    void release() {
      if (charge) charge->give_back();
      charge.reset();
      plan.reset();
    }
  };
  FoldOutcome out{empty_plan, 0};
  Charge target(budget);
  // Lane 0 merges a partition's groups and counts into the answer, renaming
  // the groups of its kept float values; lane 1 + l then adds the values of
  // slots [l * kLaneSlots, (l + 1) * kLaneSlots) to their sums, in partition
  // order. A lane's additions wait each on the one before: a few slots in
  // one pass cost about what one did (Q1 at scale 5: 5 slots in 5 lanes
  // spent 7-13% of the fold's processor time adding).
  constexpr size_t kLaneSlots = 3;
  const size_t slots = empty_plan.slot_count();
  const size_t value_lanes = (slots + kLaneSlots - 1) / kLaneSlots;
  std::vector<std::vector<double>> sums(slots);
  // The first partition that failed and how: an error, or not applicable.
  std::mutex failure_lock;
  size_t failed_at = SIZE_MAX;
  std::optional<Error> failure;
  std::atomic<bool> failed{false};
  auto fail = [&](size_t i, std::optional<Error> e) {
    std::lock_guard<std::mutex> hold(failure_lock);
    if (i < failed_at) failed_at = i, failure = std::move(e);
    failed.store(true);
  };
  std::atomic<bool> too_many{false};
  auto fold = [&](Partial& p, size_t i) {
    p.release();
    p.plan = empty_plan;
    p.plan->stage_float_sums();
    p.charge.emplace(budget);
    auto batches = fold_source(partitions[i], filter, *p.plan, *p.charge);
    if (!batches.ok()) {
      fail(i, batches.is_error() ? std::optional<Error>(std::move(batches).error()) : std::nullopt);
      return false;
    }
    p.batches = batches.value();
    // The first partition's groups tell whether merging in order keeps up.
    if (i == 0 && p.plan->group_count() > few_groups) {
      too_many.store(true);
      fail(i, std::nullopt);
      return false;
    }
    return true;
  };
  auto add = [&](Partial& p, size_t lane, size_t i) {
    if (lane > 0) {
      const size_t first = (lane - 1) * kLaneSlots;
      p.plan->add_kept_values(first, std::min(kLaneSlots, slots - first), &sums[first]);
      return;
    }
    if (!out.plan.merge(*p.plan, /*values_stay=*/true)) return fail(i, std::nullopt);
    out.batches += p.batches;
    if (auto charged = target.follow(out.plan); !charged.ok()) fail(i, std::move(charged).error());
  };
  auto finish = [&](std::vector<Partial>& partials) -> Out {
    for (Partial& p : partials) p.release();
    target.give_back();
    // Too many groups in the first partition: the partitioned fold answers
    // (and meets again whatever later partitions met).
    if (too_many.load() && failed_at == 0) return std::optional<FoldOutcome>();
    if (failed.load()) {
      if (failure) return Out(std::move(*failure));
      return not_applicable;
    }
    for (size_t s = 0; s < slots; ++s) out.plan.set_float_sums(s, sums[s]);
    if (auto charged = target.follow(out.plan); !charged.ok()) {
      target.give_back();
      return std::move(charged).error();
    }
    return std::optional<FoldOutcome>(std::move(out));
  };

  // Partition i is stretch i; its partial lives in place i % places. Each
  // place holds a partition's float values until the lanes added them (a
  // row group's: a megabyte or two), so the places are the memory the fold
  // keeps. Two per worker: on a loaded machine a worker holding a lane may
  // be put off the processor, and the others fold ahead meanwhile (with two
  // places past the workers they waited: 30,000,000 rows 1.7-2.5 s against
  // 1.2-1.9 s).
  const size_t places = static_cast<size_t>(2 * std::max<uint64_t>(workers, 1));
  std::vector<Partial> partials(places);
  storage::run_lane_pipeline(
      static_cast<size_t>(workers), partitions.size(), value_lanes + 1, places,
      [&](size_t, size_t i) { return fold(partials[i % places], i); },
      [&](size_t lane, size_t i) { add(partials[i % places], lane, i); },
      [&] { return failed.load(std::memory_order_relaxed); }, /*first_lane_leads=*/true);
  return finish(partials);
}

std::pair<bool, uint64_t> choose_batch_parallelism() {
  const char* raw = std::getenv("ZARN_PARALLEL_SCAN");
  if (!raw) return {false, 0};
  std::string_view text(raw);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return {false, 0};
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {false, 0};
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
      return {false, 0};
  }
  return {n > 1, n};
}

namespace {

std::atomic<uint64_t>& free_permits() {
  static std::atomic<uint64_t> permits = [] {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? uint64_t{1} : std::min<uint64_t>(cores - 1, 8);
  }();
  return permits;
}

}  // namespace

uint64_t acquire_scan_workers(uint64_t wanted) {
  auto& permits = free_permits();
  uint64_t free = permits.load();
  for (;;) {
    const uint64_t take = std::min(free, wanted);
    if (take == 0) return 0;
    if (permits.compare_exchange_weak(free, free - take)) return take;
  }
}

void release_scan_workers(uint64_t granted) { free_permits().fetch_add(granted); }

}  // namespace zarn::query

// Drivers that fold a table scan into a BatchGroupPlan: serially over one
// scan source, or in parallel with one partial plan per scan partition,
// merged in partition order (so groups keep their order of first
// appearance). Both filter every batch with the pushed-down WHERE and
// charge the growth of the fold state to the statement's memory budget.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "query/executor/aggregation/batch_group_plan.h"
#include "query/executor/aggregation/memory_budget.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

struct FoldOutcome {
  BatchGroupPlan plan;
  uint64_t batches = 0;
};

// The rows a fold takes: those `filter` selects, and of them those for which
// `predicate` (a row-wise expression, see `row_wise_expression`) is true,
// evaluated batch by batch where no exact filter could be pushed down.
struct FoldFilter {
  const storage::ScanFilter* filter = nullptr;
  const sql::SqlExpr* predicate = nullptr;
  // The filter's columns decoded first and the others only for the rows
  // that pass (the "filterfirst" family's switch, read on the statement's
  // thread).
  bool filter_first = false;
};

// Not applicable: a batch the plan or the filter cannot take, or a predicate
// whose evaluation fails (the general road then reports it); the fold then
// holds no charge. Errors: scan errors and the budget's error.
FastPath<FoldOutcome> run_serial_batch_fold(storage::BatchSource& source, FoldFilter filter,
                                            BatchGroupPlan empty_plan, AggregationBudget& budget);
// One partial fold per partition, on the pool when `concurrent`, else one
// after another; merged in partition order, the float values SUM and AVG
// read kept per group in row order until the end, so that the answer is
// the serial fold's bit for bit.
FastPath<FoldOutcome> run_parallel_batch_fold(std::vector<storage::BatchSource>& partitions, FoldFilter filter,
                                              const BatchGroupPlan& empty_plan, AggregationBudget& budget,
                                              bool concurrent = true);

// Many small partitions folded by `workers` tasks, each partition claimed
// in order by whichever is free, and merged into the answer in partition
// order as soon as the partitions before it are, its float values added
// then: the answer is the serial fold's bit for bit, and at most a few
// partitions' values wait at any time, whatever the table's size. None
// (nothing charged) when the first partition holds more than `few_groups`
// groups, whose merges in order would leave the other workers waiting.
FastPath<std::optional<FoldOutcome>> run_ordered_batch_fold(std::vector<storage::BatchSource>& partitions,
                                                            FoldFilter filter, const BatchGroupPlan& empty_plan,
                                                            AggregationBudget& budget, uint64_t workers,
                                                            size_t few_groups);

// Whether to fold in parallel and with how many threads: ZARN_PARALLEL_SCAN
// as a decimal count ("+" allowed, more than 1 asks for that many threads);
// unset or anything else folds serially.
std::pair<bool, uint64_t> choose_batch_parallelism();

// Worker permits shared by every statement of the process, so that
// concurrent statements do not each start a full set of scan threads:
// min(cores - 1, 8) in all.
uint64_t acquire_scan_workers(uint64_t wanted);
void release_scan_workers(uint64_t granted);

}  // namespace zarn::query

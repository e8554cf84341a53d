// One operation's account on its statement's memory budget. Grouping, joins,
// set operations and window partitions charge their state as it grows and
// fail cleanly when the budget would be passed, instead of running the
// process out of memory. The account charges the statement's tracker
// (common/tasks/query_memory.h), so every operation of one statement, nested or
// side by side, draws on one limit; what the account still holds is given
// back when it ends, with the state it paid for. Outside any statement scope
// the account has a budget of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/tasks/query_memory.h"
#include "common/result.h"

namespace zarn::query {

class AggregationBudget {
 public:
  // A budget of its own of `limit` bytes; 0 means no budget.
  explicit AggregationBudget(uint64_t limit);
  // An account on the calling thread's statement budget, or, outside any
  // statement, a budget of its own from DODI_RIREV_IVADOD_OR.
  static AggregationBudget from_environment();
  AggregationBudget(const AggregationBudget&) = delete;
  AggregationBudget& operator=(const AggregationBudget&) = delete;
  ~AggregationBudget();

  // Error: "query memory budget exceeded: aggregation state would use {}
  // bytes ({} already charged, limit {}); increase DODI_RIREV_IVADOD_OR or
  // reduce the group cardinality" (out of memory); the charge is taken back.
  Status charge(uint64_t bytes);
  // The same charge for other statement state (join rows, products): the
  // error names `what` and suggests `remedy`.
  Status charge(uint64_t bytes, std::string_view what, std::string_view remedy);
  // Gives back a charge for state that has been freed.
  void release(uint64_t bytes);

 private:
  explicit AggregationBudget(std::shared_ptr<QueryMemoryTracker> tracker) : tracker_(std::move(tracker)) {}
  std::shared_ptr<QueryMemoryTracker> tracker_;  // null: no budget
  std::atomic<uint64_t> held_{0};
};

// What one group costs while it is built: its slot, first row, representative
// row and aggregate states (an estimate, charged per new group).
inline constexpr uint64_t kBytesPerGroup = 168;

}  // namespace zarn::query

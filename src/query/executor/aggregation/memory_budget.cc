/*
 * Each account counts in held_ what it has charged to a tracker that others may share, so its
 * destructor returns just the remainder; with a null tracker, charges succeed and nothing is
 * counted.
 */
#include "query/executor/aggregation/memory_budget.h"

namespace zarn::query {

AggregationBudget::AggregationBudget(uint64_t limit)
    : tracker_(limit == 0 ? nullptr : std::make_shared<QueryMemoryTracker>(limit)) {}

AggregationBudget AggregationBudget::from_environment() {
  if (const auto& tracker = current_memory_tracker()) return AggregationBudget(tracker);
  const auto limit = query_memory_limit_from_environment();
  return AggregationBudget(limit ? std::make_shared<QueryMemoryTracker>(*limit) : nullptr);
}

AggregationBudget::~AggregationBudget() {
  if (tracker_) tracker_->release(held_.load(std::memory_order_relaxed));
}

Status AggregationBudget::charge(uint64_t bytes) {
  return charge(bytes, "aggregation state", "reduce the group cardinality");
}

Status AggregationBudget::charge(uint64_t bytes, std::string_view what, std::string_view remedy) {
  if (!tracker_ || bytes == 0) return ok_status();
  // The tracker is charged first: on an error held_ stays unchanged, so the destructor never
  // returns bytes that were refused.
  ZARN_TRY(tracker_->try_charge(bytes, what, remedy));
  held_.fetch_add(bytes, std::memory_order_relaxed);
  return ok_status();
}

void AggregationBudget::release(uint64_t bytes) {
  if (!tracker_) return;
  // Never more than this account holds: the statement's other accounts
  // keep theirs.
  uint64_t held = held_.load(std::memory_order_relaxed);
  uint64_t give;
  // A failed exchange reloads held, so give is worked out again: releasing 150 with 100 held gives
  // back 100 and leaves 0.
  do {
    give = bytes < held ? bytes : held;
  } while (!held_.compare_exchange_weak(held, held - give, std::memory_order_relaxed));
  tracker_->release(give);
}

}  // namespace zarn::query

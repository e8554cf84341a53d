// The memory a statement's aggregation state may use. Grouping charges its
// state as it grows (every 4096 rows and at the end) and fails cleanly when
// the budget would be passed, instead of running the process out of memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "common/result.h"

namespace zarn::query {

class AggregationBudget {
 public:
  // `limit` in bytes; 0 means no budget.
  explicit AggregationBudget(uint64_t limit) : limit_(limit) {}
  // From DODI_RIREV_IVADOD_OR, in MiB: unset or invalid means 1 GiB, 0 no
  // budget.
  static AggregationBudget from_environment();

  // Error: "query memory budget exceeded: aggregation state would use {}
  // bytes ({} already charged, limit {}); increase DODI_RIREV_IVADOD_OR or
  // reduce the group cardinality" (out of memory); the charge is taken back.
  Status charge(uint64_t bytes);
  // The same charge for other statement state (join rows, products): the
  // error names `what` and suggests `remedy`.
  Status charge(uint64_t bytes, std::string_view what, std::string_view remedy);
  // Gives back a charge for state that has been freed.
  void release(uint64_t bytes) { charged_.fetch_sub(bytes); }

 private:
  uint64_t limit_;
  std::atomic<uint64_t> charged_{0};
};

// What one group costs while it is built: its slot, first row, representative
// row and aggregate states (an estimate, charged per new group).
inline constexpr uint64_t kBytesPerGroup = 168;

}  // namespace zarn::query

// The memory budget of one statement. The outermost executor call opens a
// scope (`enter_query_memory_scope`) that installs a `QueryMemoryTracker` on
// its thread; every operation nested in that statement (subqueries, joins,
// set operations, groupings, the tasks of the data-parallel pool, which
// carry the caller's tracker) charges the same tracker, so the limit holds
// for the statement as a whole.
//
// The limit comes from DODI_RIREV_IVADOD_OR in MiB, read when an outermost
// scope opens: unset or malformed means 1 GiB, 0 no budget (no tracker),
// more MiB than 64 bits of bytes hold means no practical limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "common/tasks/statement.h"

namespace zarn {

class QueryMemoryTracker {
 public:
  explicit QueryMemoryTracker(uint64_t limit) : limit_(limit) {}

  // Error: "query memory budget exceeded: {what} would use {} bytes ({}
  // already charged, limit {}); increase DODI_RIREV_IVADOD_OR or {remedy}"
  // (out of memory); a refused charge is taken back at once.
  Status try_charge(uint64_t bytes, std::string_view what, std::string_view remedy);
  void release(uint64_t bytes) { charged_.fetch_sub(bytes, std::memory_order_relaxed); }
  uint64_t charged() const { return charged_.load(std::memory_order_relaxed); }
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
  std::atomic<uint64_t> charged_{0};
};

// The limit DODI_RIREV_IVADOD_OR asks for now; none for 0 (no budget).
std::optional<uint64_t> query_memory_limit_from_environment();

// The tracker of the calling thread's statement, or null.
const std::shared_ptr<QueryMemoryTracker>& current_memory_tracker();

// Restores the thread's previous tracker when it goes out of scope.
class QueryMemoryGuard {
 public:
  QueryMemoryGuard(QueryMemoryGuard&& o) noexcept;
  QueryMemoryGuard(const QueryMemoryGuard&) = delete;
  QueryMemoryGuard& operator=(const QueryMemoryGuard&) = delete;
  QueryMemoryGuard& operator=(QueryMemoryGuard&&) = delete;
  ~QueryMemoryGuard();

 private:
  friend QueryMemoryGuard enter_query_memory_scope();
  friend QueryMemoryGuard install_memory_tracker(std::shared_ptr<QueryMemoryTracker> tracker);
  QueryMemoryGuard() = default;
  // Set when the guard bound a statement state carrying its tracker.
  std::optional<StatementOverride> scope_;
};

// Opens the statement's scope: a nested call (a tracker is current) shares
// the outer tracker and installs nothing.
[[nodiscard]] QueryMemoryGuard enter_query_memory_scope();

// Makes `tracker` the thread's current one (tasks working for a statement
// on another thread).
[[nodiscard]] QueryMemoryGuard install_memory_tracker(std::shared_ptr<QueryMemoryTracker> tracker);

// Charges the statement's tracker for result state that lives until the
// statement ends (texts built by REPEAT, padding, JSON arrays). Without a
// tracker (a call outside any statement scope) the one request is held to
// the environment's limit on its own.
Status charge_statement_memory(uint64_t bytes, std::string_view what, std::string_view remedy);

}  // namespace zarn

// The statement a thread works for. One per-thread pointer names it; the
// query layer's statement context extends `StatementState` with the settings
// of a call (root, session, route trace), so this layer carries the cancel
// token and memory tracker without knowing the rest.
//
// A bound state is never changed while another thread may read it: a scope
// that changes one setting binds a copy (`StatementOverride`) and the
// previous state comes back when it ends. Pool tasks and read-ahead workers
// bind their caller's state for the work they do for it.
#pragma once

#include <memory>

namespace zarn {

class CancelToken;
class QueryMemoryTracker;

class StatementState {
 public:
  StatementState() = default;
  StatementState(const StatementState&) = default;
  StatementState& operator=(const StatementState&) = default;
  virtual ~StatementState() = default;

  // A copy of the same kind, to change for a nested scope.
  virtual std::unique_ptr<StatementState> copy() const { return std::make_unique<StatementState>(*this); }

  // Null: no cancel token; whoever installed it keeps it alive.
  const CancelToken* cancel = nullptr;
  // Null: no memory budget.
  std::shared_ptr<QueryMemoryTracker> memory;
};

// The calling thread's bound statement, or null.
StatementState* current_statement();
// Binds `state` (null: none) and answers the one it replaces.
StatementState* bind_statement(StatementState* state);

// The thread's own state, used by the query layer while no statement is
// bound; made by that layer on first need, never by this one.
std::unique_ptr<StatementState>& thread_default_statement();

// Binds `state` for the scope's lifetime (a worker doing a caller's work).
class StatementBinding {
 public:
  explicit StatementBinding(StatementState* state) : previous_(bind_statement(state)) {}
  StatementBinding(const StatementBinding&) = delete;
  StatementBinding& operator=(const StatementBinding&) = delete;
  ~StatementBinding() { bind_statement(previous_); }

 private:
  StatementState* previous_;
};

// Binds `next` (by default a copy of the bound state, or a fresh one) until
// it goes out of scope; change it through `state()` right after.
class StatementOverride {
 public:
  StatementOverride();
  explicit StatementOverride(std::unique_ptr<StatementState> next);
  StatementOverride(StatementOverride&& o) noexcept;
  StatementOverride(const StatementOverride&) = delete;
  StatementOverride& operator=(const StatementOverride&) = delete;
  StatementOverride& operator=(StatementOverride&&) = delete;
  ~StatementOverride();

  StatementState& state() { return *state_; }

 private:
  std::unique_ptr<StatementState> state_;
  StatementState* previous_ = nullptr;
};

}  // namespace zarn

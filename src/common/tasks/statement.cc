/*
 * Keeps one bound-statement pointer per thread and swaps it as scopes open and close; each scope
 * remembers the pointer it replaced, so scopes on a thread must end in reverse order.
 */
#include "common/tasks/statement.h"

#include <utility>

namespace zarn {

namespace {

struct ThreadStatement {
  StatementState* current = nullptr;
  std::unique_ptr<StatementState> own;
};

thread_local ThreadStatement t_statement;

}  // namespace

StatementState* current_statement() { return t_statement.current; }

StatementState* bind_statement(StatementState* state) { return std::exchange(t_statement.current, state); }

std::unique_ptr<StatementState>& thread_default_statement() { return t_statement.own; }

StatementOverride::StatementOverride()
    : StatementOverride(t_statement.current ? t_statement.current->copy() : std::make_unique<StatementState>()) {}

StatementOverride::StatementOverride(std::unique_ptr<StatementState> next)
    : state_(std::move(next)), previous_(bind_statement(state_.get())) {}

StatementOverride::StatementOverride(StatementOverride&& o) noexcept
    : state_(std::move(o.state_)), previous_(o.previous_) {}

StatementOverride::~StatementOverride() {
  // A moved-from override has a null state_ and must not rebind. Otherwise the previous pointer is
  // back before state_ is freed, since members are destroyed after this body.
  if (state_) bind_statement(previous_);
}

}  // namespace zarn

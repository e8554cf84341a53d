// The statement context: the settings one call runs with (root, temporary
// directory, durability, session, file access, the relations a caller
// supplies) beside the cancel token and memory tracker the common layer
// carries. `enter_execution_context` (context.h) binds one for each
// statement a session runs; pool tasks bind their caller's. While none is
// bound, a thread uses its own, which also keeps its route trace and the
// session variables of a thread no session installed itself on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/tasks/statement.h"
#include "query/executor/core/context.h"
#include "query/executor/core/materialized_tables.h"

namespace zarn::query {

class StatementContext : public StatementState {
 public:
  std::unique_ptr<StatementState> copy() const override { return std::make_unique<StatementContext>(*this); }

  std::optional<std::filesystem::path> root;
  std::optional<std::filesystem::path> temp;
  uint8_t durability = kDurabilityUnchanged;
  std::shared_ptr<SessionVariables> session;  // null: the thread's own
  FileAccess file_access = FileAccess::Unrestricted;
  std::shared_ptr<CancelToken> cancel_held;  // keeps `cancel` alive
  const ThreadRelations* relations = nullptr;
};

// The bound statement's context, else the thread's own.
const StatementContext& current_statement_context();

// A copy of `current_statement_context()` with the bound state's token and
// tracker: what a nested scope binds before it changes a setting.
std::unique_ptr<StatementContext> derive_statement_context();

}  // namespace zarn::query

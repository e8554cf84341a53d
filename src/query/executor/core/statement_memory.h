// What a statement's tree holds in memory. A call that owns a copy of a
// tree (each level of a set-operation chain or a CTE chain copies the rest
// of the statement) charges it to the statement's memory budget while it
// runs, so that a statement of a few hundred kilobytes of text cannot copy
// itself into gigabytes unseen. The budget is the session's
// zarn_memory_budget_mib where it set one, else the environment's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/tasks/query_memory.h"
#include "data/value.h"
#include "query/executor/core/context.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// The bytes of the tree's nodes (statements, SELECT bodies, FROM items,
// expressions), an estimate from their sizes.
uint64_t statement_tree_bytes(sql::SqlStatement& stmt);

inline constexpr std::string_view kMemoryBudgetSetting = "zarn_memory_budget_mib";

// A whole number of MiB, as a literal or a text of digits.
std::optional<uint64_t> budget_mib_value(const data::Value& v);

// The MiB of zarn_memory_budget_mib in the session, none when unset.
std::optional<uint64_t> session_memory_budget_mib(const SessionVariables& session);

// enter_query_memory_scope with the budget of the current execution
// context's session when it set one (0: no limit), else the environment's.
[[nodiscard]] QueryMemoryGuard enter_statement_memory_scope();

}  // namespace zarn::query

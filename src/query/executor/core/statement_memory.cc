/*
 * Estimates the memory a statement's tree takes and opens the memory budget a statement runs
 * under. The budget comes from the session's setting when that holds a usable number and no
 * tracker is current yet; otherwise enter_query_memory_scope decides.
 */
#include "query/executor/core/statement_memory.h"

#include "query/executor/core/tree_walk.h"
#include "query/sql_parser/text_utils.h"

namespace zarn::query {

uint64_t statement_tree_bytes(sql::SqlStatement& stmt) {
  uint64_t bytes = 0;
  (void)walk_tree(TreeNode(&stmt), 0, [&](TreeNode node, size_t, int) -> Status {
    bytes += std::visit([](auto* n) -> uint64_t { return sizeof(*n); }, node);
    return ok_status();
  });
  return bytes;
}

std::optional<uint64_t> budget_mib_value(const data::Value& v) {
  if (v.is_integer()) {
    auto i = data::exact_int64(v);
    if (!i || *i < 0) return std::nullopt;
    return uint64_t(*i);
  }
  if (v.kind() != data::ValueKind::String) return std::nullopt;
  std::string_view s = sql::trim_unicode_whitespace(v.as_string());
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so the sum in the loop cannot
  // wrap. Signs, decimal points and inner spaces give none.
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

std::optional<uint64_t> session_memory_budget_mib(const SessionVariables& session) {
  auto v = session.variable(kMemoryBudgetSetting);
  if (!v) return std::nullopt;
  return budget_mib_value(*v);
}

QueryMemoryGuard enter_statement_memory_scope() {
  const auto mib = current_memory_tracker() ? std::nullopt : session_memory_budget_mib(current_session());
  if (!mib) return enter_query_memory_scope();
  // No budget is a budget no statement reaches, so that nested calls do not
  // open the environment's.
  constexpr uint64_t kMaxMib = (uint64_t{1} << 44) - 1;
  // 256 becomes 268435456 bytes. kMaxMib is the largest count whose shift by 20 still fits 64
  // bits; 2^44 would wrap to 0.
  const uint64_t limit = *mib == 0 || *mib > kMaxMib ? UINT64_MAX : *mib << 20;
  return install_memory_tracker(std::make_shared<QueryMemoryTracker>(limit));
}

}  // namespace zarn::query

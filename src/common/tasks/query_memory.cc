/*
 * Holds a statement's memory charges against a limit read from the environment. Opening a scope
 * binds a copy of the thread's statement state that carries a new tracker, and later charges find
 * that tracker through the bound state. A nested scope finds a tracker already there and returns
 * an empty guard, so the outer budget goes on.
 */
#include "common/tasks/query_memory.h"

#include <cstdlib>
#include <string_view>

namespace zarn {

namespace {

constexpr uint64_t kDefaultLimit = uint64_t{1} << 30;
// The largest count of MiB whose bytes fit in 64 bits.
constexpr uint64_t kMaxMib = (uint64_t{1} << 44) - 1;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Status QueryMemoryTracker::try_charge(uint64_t bytes, std::string_view what, std::string_view remedy) {
  if (bytes == 0) return ok_status();
  // Adding before checking keeps two threads from both passing on the same remaining room. With
  // limit 100 and 80 charged, a request for 30 makes 110, is refused and goes back to 80.
  const uint64_t before = charged_.fetch_add(bytes, std::memory_order_relaxed);
  const uint64_t total = before > UINT64_MAX - bytes ? UINT64_MAX : before + bytes;
  if (total <= limit_) return ok_status();
  charged_.fetch_sub(bytes, std::memory_order_relaxed);
  return Error::make(ErrorKind::OutOfMemory,
                     "query memory budget exceeded: {} would use {} bytes ({} already charged, limit {}); increase "
                     "DODI_RIREV_IVADOD_OR or {}",
                     what, total, before, limit_, remedy);
}

std::optional<uint64_t> query_memory_limit_from_environment() {
  const char* raw = std::getenv("DODI_RIREV_IVADOD_OR");
  if (!raw) return kDefaultLimit;
  std::string_view text(raw);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultLimit;
  uint64_t mib = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultLimit;
    if (__builtin_mul_overflow(mib, 10, &mib) || __builtin_add_overflow(mib, uint64_t(c - '0'), &mib))
      return kDefaultLimit;
  }
  if (mib == 0) return std::nullopt;
  if (mib > kMaxMib) return UINT64_MAX;
  // The check above keeps the shift within 64 bits; 512 gives 536870912 bytes.
  return mib << 20;
}

const std::shared_ptr<QueryMemoryTracker>& current_memory_tracker() {
  static const std::shared_ptr<QueryMemoryTracker> none;
  const StatementState* s = current_statement();
  return s ? s->memory : none;
}

QueryMemoryGuard::QueryMemoryGuard(QueryMemoryGuard&& o) noexcept : scope_(std::move(o.scope_)) {
  o.scope_.reset();
}

QueryMemoryGuard::~QueryMemoryGuard() = default;

QueryMemoryGuard enter_query_memory_scope() {
  QueryMemoryGuard g;
  if (current_memory_tracker()) return g;
  const auto limit = query_memory_limit_from_environment();
  if (!limit) return g;
  // The override starts as a copy of the bound state, so the statement's cancel token stays in
  // force.
  g.scope_.emplace().state().memory = std::make_shared<QueryMemoryTracker>(*limit);
  return g;
}

QueryMemoryGuard install_memory_tracker(std::shared_ptr<QueryMemoryTracker> tracker) {
  QueryMemoryGuard g;
  if (current_memory_tracker() == tracker) return g;
  g.scope_.emplace().state().memory = std::move(tracker);
  return g;
}

Status charge_statement_memory(uint64_t bytes, std::string_view what, std::string_view remedy) {
  if (const auto& t = current_memory_tracker()) return t->try_charge(bytes, what, remedy);
  const auto limit = query_memory_limit_from_environment();
  if (!limit) return ok_status();
  // This tracker lasts for one call, so requests do not add up: under a 1 GiB limit, two of 600
  // MiB both pass here, while a shared tracker would refuse the second.
  return QueryMemoryTracker(*limit).try_charge(bytes, what, remedy);
}

}  // namespace zarn

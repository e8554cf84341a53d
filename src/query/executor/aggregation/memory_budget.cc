#include "query/executor/aggregation/memory_budget.h"

#include <cstdlib>
#include <string_view>

namespace zarn::query {

AggregationBudget AggregationBudget::from_environment() {
  constexpr uint64_t kDefault = uint64_t{1} << 30;
  const char* text = std::getenv("DODI_RIREV_IVADOD_OR");
  if (!text || !*text) return AggregationBudget(kDefault);
  uint64_t mib = 0;
  for (char c : std::string_view(text)) {
    if (c < '0' || c > '9' || mib > (UINT64_MAX >> 20) / 10) return AggregationBudget(kDefault);
    mib = mib * 10 + static_cast<uint64_t>(c - '0');
  }
  return AggregationBudget(mib << 20);
}

Status AggregationBudget::charge(uint64_t bytes) {
  return charge(bytes, "aggregation state", "reduce the group cardinality");
}

Status AggregationBudget::charge(uint64_t bytes, std::string_view what, std::string_view remedy) {
  if (limit_ == 0 || bytes == 0) return ok_status();
  const uint64_t before = charged_.fetch_add(bytes);
  const uint64_t total = before > UINT64_MAX - bytes ? UINT64_MAX : before + bytes;
  if (total <= limit_) return ok_status();
  charged_.fetch_sub(bytes);
  return Error::make(ErrorKind::OutOfMemory,
                     "query memory budget exceeded: {} would use {} bytes ({} already charged, limit {}); increase "
                     "DODI_RIREV_IVADOD_OR or {}",
                     what, total, before, limit_, remedy);
}

}  // namespace zarn::query

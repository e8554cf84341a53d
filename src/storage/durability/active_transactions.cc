/*
 * Keeps the registered test in one process-wide atomic pointer, which a later registration
 * replaces.
 */
#include "storage/durability/active_transactions.h"

#include <atomic>

namespace zarn::storage {

namespace {

std::atomic<ActiveTransactionTest> g_test{nullptr};

}  // namespace

void set_active_transaction_test(ActiveTransactionTest test) { g_test.store(test, std::memory_order_release); }

bool transaction_is_active(uint64_t txn_id) {
  // Loaded once, so the null check and the call use the same pointer.
  const ActiveTransactionTest test = g_test.load(std::memory_order_acquire);
  return test != nullptr && test(txn_id);
}

}  // namespace zarn::storage

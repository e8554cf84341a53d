#include "txn/manager.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "storage/durability/active_transactions.h"

namespace zarn::txn {

namespace {

struct TransactionTable {
  std::shared_mutex mutex;
  std::unordered_set<uint64_t> active;
};

// Recovery asks through the storage-side test, registered before the first
// transaction can be tracked.
TransactionTable& table() {
  static auto* t = [] {
    storage::set_active_transaction_test(&transaction_is_active);
    return new TransactionTable();
  }();
  return *t;
}

}  // namespace

bool transaction_is_active(uint64_t txn_id) {
  auto& t = table();
  std::shared_lock lock(t.mutex);
  return t.active.contains(txn_id);
}

void insert_active_transaction(uint64_t txn_id) {
  auto& t = table();
  std::unique_lock lock(t.mutex);
  t.active.insert(txn_id);
}

void remove_active_transaction(uint64_t txn_id) {
  auto& t = table();
  std::unique_lock lock(t.mutex);
  t.active.erase(txn_id);
}

}  // namespace zarn::txn

// Whether a transaction of this process is still running, as recovery at
// open asks it: the logged writes of a running transaction are left alone.
// The transaction layer registers its test when it first tracks a
// transaction; until then no transaction is active.
#pragma once

#include <cstdint>

namespace zarn::storage {

using ActiveTransactionTest = bool (*)(uint64_t txn_id);

void set_active_transaction_test(ActiveTransactionTest test);

// The registered test's answer; false while none is registered.
bool transaction_is_active(uint64_t txn_id);

}  // namespace zarn::storage

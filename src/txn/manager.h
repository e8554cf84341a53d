// The process-wide table of running transactions, created on first use.
// Recovery at open asks it so that the logged writes of a transaction still
// running in this process are left alone.
#pragma once

#include <cstdint>

namespace zarn::txn {

// True while the id is in the table.
bool transaction_is_active(uint64_t txn_id);

void insert_active_transaction(uint64_t txn_id);
void remove_active_transaction(uint64_t txn_id);

}  // namespace zarn::txn

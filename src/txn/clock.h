// The clock of transaction activity: idle time-outs and the spacing of
// version collections are measured on it. Tests put a clock of their own in
// its place so that a 30-second idle limit passes without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace zarn::txn {

using TxnInstant = std::chrono::steady_clock::time_point;

TxnInstant txn_now();

// Replaces the clock for the whole process; an empty function restores the
// steady clock.
void set_txn_clock(std::function<TxnInstant()> clock);

}  // namespace zarn::txn

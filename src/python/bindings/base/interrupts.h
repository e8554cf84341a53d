// Ctrl-C while the engine works with the interpreter lock released. Python
// runs signal handlers only on the main thread and only between bytecodes,
// so a long statement would otherwise finish before KeyboardInterrupt is
// seen. The module chains its own SIGINT handler in front of the one Python
// installed: it only bumps a counter (all a signal handler may safely do)
// and passes the signal on, so Python's handling is unchanged. A statement
// run from the main thread carries a cancel token that follows the counter;
// it stops at its next batch boundary with "query cancelled", and the
// binding then raises the KeyboardInterrupt Python has pending.
#pragma once

#include <memory>

#include "common/tasks/cancel.h"

namespace zarn::python {

// A token for engine work the calling thread is about to run with the lock
// released (call it with the lock held): set by Ctrl-C when the caller is
// the main thread and Python handles SIGINT; otherwise null (nothing
// interrupts it).
std::shared_ptr<CancelToken> interrupt_token();

// With the lock held: true when a KeyboardInterrupt (or another exception
// from a signal handler) is now set, to be raised in place of the engine's
// "query cancelled".
bool take_pending_interrupt();

}  // namespace zarn::python

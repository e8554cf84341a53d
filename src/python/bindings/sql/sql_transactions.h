// The storage object's transaction seen from Python. BEGIN, COMMIT,
// ROLLBACK and the savepoint statements run in the object's engine session
// (query/session/session.h), like every other SQL text; this file only
// names the calling thread to it.
//
// A transaction belongs to the thread that began it. While it is open, the
// object refuses other threads' statements and every row-API write, the
// owner's included, instead of letting them join the transaction or go
// around it. Another thread's transaction that the manager has ended (it
// timed out) frees the object for the next caller of any thread.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "python/bindings/base/storage_object.h"
#include "query/session/session.h"

namespace zarn::python {

// The session's caller for a statement of the calling thread, with the
// Ctrl-C token of engine work about to run (call it with the lock held).
query::CallOptions session_call();

// The id of the transaction the calling thread opened on the object, none
// when no transaction is open. RuntimeError (would block) "Transaction {} is
// open on this storage object in another thread; ..." when another thread's
// is.
std::optional<uint64_t> own_open_transaction(ZarnStorage& self);

// Whether a transaction is open on the storage object (whichever thread
// opened it): reads that go around it cannot answer as it would.
bool transaction_open(ZarnStorage& self);

// For row-API writes: IOError when a transaction is open on the object,
// naming it and the method ("{method}() cannot run while transaction {} is
// open ..."), whichever thread opened it.
void refuse_row_write_in_transaction(ZarnStorage& self, std::string_view method);

}  // namespace zarn::python

// The transaction statements of `execute`: BEGIN opens a transaction for the
// storage object (answering "txn_id"), COMMIT commits it ("rows_applied"),
// ROLLBACK and the savepoint statements act on it; while it is open, reads
// and writes through `execute` run inside it.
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
#include <string>
#include <string_view>

#include "python/bindings/storage_object.h"
#include "query/executor/execution_result.h"
#include "query/executor/query_signature.h"

namespace zarn::python {

// The result of a transaction statement, or null when the text is none (the
// caller runs it). A BEGIN while a transaction is open is refused
// ("Transaction {} is already open"); COMMIT, ROLLBACK and the savepoint
// statements without one answer an empty result. A failed COMMIT ends the
// object's transaction; a failed ROLLBACK keeps it unless the transaction has
// ended already (timed out). Another thread's transaction is refused as
// own_open_transaction does.
PyObject* execute_transaction_statement(ZarnStorage& self, const std::string& sql,
                                        const query::QuerySignature& signature);

// Whether a statement of this kind runs inside the open transaction: reads
// and row writes do; DDL, session settings, EXPLAIN, WITH and file queries
// run outside it. Batches of statements take their own road (below).
bool runs_in_transaction(const query::QuerySignature& signature);

// The id of the transaction the calling thread opened on the object, none
// when no transaction is open. RuntimeError (would block) "Transaction {} is
// open on this storage object in another thread; ..." when another thread's
// is.
std::optional<uint64_t> own_open_transaction(ZarnStorage& self);

// Several statements of one text, run in order as `execute` would run them
// one by one: inside the calling thread's open transaction when it has one;
// a BEGIN leaves its transaction open on the object, as `execute("BEGIN")`
// does, and a COMMIT or ROLLBACK ends the object's. The first failure ends
// the batch (raised), what the statements before it did stays, and the
// object's transaction is then the one still open in the manager. Another
// thread's open transaction is refused as own_open_transaction does.
query::ExecutionResult run_statement_batch(ZarnStorage& self, const std::string& sql);

// For row-API writes: IOError when a transaction is open on the object,
// naming it and the method ("{method}() cannot run while transaction {} is
// open ..."), whichever thread opened it.
void refuse_row_write_in_transaction(ZarnStorage& self, std::string_view method);

}  // namespace zarn::python

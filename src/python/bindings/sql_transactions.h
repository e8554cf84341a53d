// The transaction statements of `execute`: BEGIN opens a transaction for the
// storage object (answering "txn_id"), COMMIT commits it ("rows_applied"),
// ROLLBACK and the savepoint statements act on it; while it is open, reads
// and writes through `execute` run inside it.
#pragma once

#include <Python.h>

#include <string>

#include "python/bindings/storage_object.h"
#include "query/executor/query_signature.h"

namespace zarn::python {

// The result of a transaction statement, or null when the text is none (the
// caller runs it). A BEGIN while a transaction is open is refused
// ("Transaction {} is already open"); COMMIT, ROLLBACK and the savepoint
// statements without one answer an empty result. A failed COMMIT ends the
// object's transaction; a failed ROLLBACK keeps it.
PyObject* execute_transaction_statement(ZarnStorage& self, const std::string& sql,
                                        const query::QuerySignature& signature);

// Whether a statement of this kind runs inside the open transaction: reads
// and row writes do; DDL, session settings, EXPLAIN, WITH and batches of
// statements run outside it.
bool runs_in_transaction(const query::QuerySignature& signature);

}  // namespace zarn::python

// The fast roads of `execute` and `_execute_arrow_ipc`: simple SELECT shapes,
// told from the text's signature, answered by the storage reads before any
// parsing. Each answers exactly what the executor would, in every state the
// table's rows can be in, or declines and the text takes the executor road.
// They are the "python" family of routes: with `zarn_python_routes` (or
// `zarn_all_routes`) off in the object's session every one declines.
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "python/bindings/storage_object.h"
#include "query/executor/query_signature.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::python {

// Whether the object's session lets its own fast roads run.
bool python_routes_enabled(const ZarnStorage& self);

// The answer of a fast road as one batch, or null when none answers. Needs
// the interpreter lock; the reads run with it released. `heads_only` keeps
// to SELECT * ... LIMIT [OFFSET], whose batch is the executor's to the
// types and their nullability (an Arrow stream shows them; the executor's
// filters declare nullability by the road they take).
std::shared_ptr<arrow::RecordBatch> fast_road_batch(ZarnStorage& self, const std::string& sql,
                                                    const query::QuerySignature& signature, bool heads_only);

// How many answers the fast roads gave in this process (for tests that check
// a road was taken).
uint64_t fast_road_answers();

// The same as `execute`'s result dictionary (a new reference), or null.
PyObject* try_execute_fast_roads(ZarnStorage& self, const std::string& sql, const query::QuerySignature& signature);

}  // namespace zarn::python

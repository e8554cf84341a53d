// Tables named in SQL texts and the `_id` lookups answered from the table
// file without the parser.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/bindings/base/storage_object.h"
#include "query/executor/core/query_signature.h"

namespace zarn::python {

// The answer of an `_id` point or set lookup read from the table file (a new
// reference), or null when the signature is no such lookup or the answer
// could differ from the executor's (query/session/id_lookups.h), or the
// "python" route family is switched off. `row_mode` answers a single id as
// {"row": {...}} and several in id order. Outside `row_mode` a key equality
// one index answers with one row is answered so too (`sql`: the text).
PyObject* try_pk_fast_path(ZarnStorage& self, const query::QuerySignature& signature, bool row_mode,
                           std::string_view sql = {});

}  // namespace zarn::python

// Tables named in SQL texts and the `_id` lookups answered from the table
// file without the parser.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "python/bindings/base/storage_object.h"
#include "query/session/id_lookups.h"

namespace zarn::python {

// The Python answer of a lookup's stored rows (a new reference): `row_mode`
// answers a single id as {"row": {...}}, otherwise {"columns_dict": {...}},
// several ids in id order.
PyObject* stored_rows_answer(const query::StoredIdRows& found, bool row_mode);

}  // namespace zarn::python

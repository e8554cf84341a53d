// The columns result of rows read by a list of ids.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace zarn::python {

class ZarnStorage;
// The columns result ("columns_dict", "rows_affected") of the current
// table's live rows with these ids, in the ids' order; negative and unknown
// ids are passed over. Raises as `retrieve_many` does (needs the GIL).
PyObject* retrieve_many_to_dict(ZarnStorage& self, const std::vector<int64_t>& ids);

}  // namespace zarn::python

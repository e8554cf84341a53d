// One row by `_id` with everything pending merged: rows held in memory, the
// row groups of the file, rows still in the pending-row log, and the pending
// cell updates and deletes; and the columns result of rows read by a list
// of ids.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "storage/file/read/id_reads.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::python {

// ("_id", value) first, then the columns in table order; none when no live
// row has the id.
Result<std::optional<storage::Row>> merged_row(storage::TableStorage& table, uint64_t id);

class ZarnStorage;
// The columns result ("columns_dict", "rows_affected") of the current
// table's live rows with these ids, in the ids' order; negative and unknown
// ids are passed over. Raises as `retrieve_many` does (needs the GIL).
PyObject* retrieve_many_to_dict(ZarnStorage& self, const std::vector<int64_t>& ids);

}  // namespace zarn::python

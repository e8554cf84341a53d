// Rows stored through a table's storage object into the pending-row log: the
// log append (storage/file/log/row_log_append.h) plus the object's
// unsaved-changes flag.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "storage/file/log/row_log_append.h"
#include "storage/table/table_storage.h"

namespace zarn::storage {

// append_rows_to_log, then sets `needs_save` after a large append
// (append_calls_for_save). Answers the ids.
Result<std::vector<uint64_t>> append_delta_rows(TableStorage& storage, std::span<const ValueRow> rows);
Result<std::vector<uint64_t>> append_delta_rows(TableStorage& storage, std::span<const FieldRow> rows);

}  // namespace zarn::storage

// Proof from the dictionaries of a dictionary string column that every row
// of a table equals one value, so that a filter column = 'value' can be
// dropped: the value is looked up once per group and the rows' codes are
// compared, no string is read row by row.
#pragma once

#include <string_view>

#include "common/result.h"
#include "storage/file/on_demand_storage.h"

namespace zarn::storage {

// True when every row of the table holds `value` in `column` (a table
// without rows included). False whenever that cannot be proved from the
// file: rows or changes outside it (a pending-row log, pending cell updates
// or deletes, rows held in memory, deleted rows), no version-4 footer, a
// column that is not a dictionary string column, or a group that is
// compressed, lacks a chunk-index entry, holds a NULL or another value, or
// whose dictionary does not decode. Errors: those of the footer load; not
// connected "File not open for string metadata scan"; invalid data "RG
// extends past EOF" for a block outside the file or shorter than its header.
Result<bool> mmap_string_metadata_scan(OnDemandStorage& t, std::string_view column, std::string_view value);

}  // namespace zarn::storage

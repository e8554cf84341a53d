// Replacing one row by `_id` in memory: the old row is marked deleted and
// the new values become a new in-memory row with the same id, persisted
// with the table later.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "storage/file/format/field_value.h"

namespace zarn::storage {

class OnDemandStorage;

// True when the row existed and was replaced, false when no row has the id.
// A row waiting in the pending-row log has the log folded into the file
// first; a table file whose rows are not in memory is decoded first. The
// caller holds the table's exclusive lock. Values for
// columns the table lacks add the column; Null values and values whose
// column has another kind leave the cell Null. Errors: those of the decode,
// of storing a blob and of quantizing a vector; invalid input "column '{}'
// is not a vector column" and "Vector column '{}' dimension mismatch:
// expected {}, got {}"; unsupported while pending rows are held beside a
// table file that is not in memory. After the old row is deleted nothing is
// rolled back; a vector that fails leaves its cell of the new row Null.
Result<bool> replace_row(OnDemandStorage& t, uint64_t id, const std::unordered_map<std::string, FieldValue>& values);

}  // namespace zarn::storage

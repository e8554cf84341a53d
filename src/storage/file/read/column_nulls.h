// Whether a column of a table holds a NULL, for the readers that choose a
// faster road when it cannot.
#pragma once

#include <string_view>

namespace zarn::storage {

class OnDemandStorage;

// True when some row of the column is NULL: the in-memory rows' null bitmaps
// first, then, unless every row is held in memory, the null bitmaps of the
// row groups (a group written before the column existed reads NULL in it). A
// group that cannot be read is passed over. False for a column the schema
// lacks.
bool column_has_nulls(OnDemandStorage& t, std::string_view column);

}  // namespace zarn::storage

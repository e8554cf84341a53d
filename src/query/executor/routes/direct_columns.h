// Whole columns of a settled table for the general road, low-cardinality text
// columns as dictionary arrays of the table's group codes, for statements
// that read every row: no WHERE, and ORDER BY, aggregates, GROUP BY,
// DISTINCT or window items. Family "direct".
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// The gate: the statements above, over one table.
bool reads_whole_columns(const RouteInput& input);

// "direct_column_read": the columns the general road would read, as
// storage::read_columns_direct gives them; the general road finishes the
// statement. Declines where no column comes out as a dictionary.
FastPath<RouteAnswer> direct_column_read(RouteInput& input);

}  // namespace zarn::query

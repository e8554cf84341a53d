// A statement the general road reads whole (every live row of the columns it
// names, no row budget) has the table's row groups read side by side on the
// pool instead of one after another: "parallel_table_read", family
// "wholescan". The rows come in table order (file rows by group, then the
// pending-row log's rows), with the pending deletes and cell updates laid
// over them, in the columns and types of the general road's read; the
// general road finishes the statement (WHERE, grouping, ORDER BY, the select
// list).
#pragma once

#include "query/executor/routes/route.h"

namespace zarn::query {

// The gate: a statement over one table whose general read has no row budget
// (filtered, ordered, aggregating, or without LIMIT), and not LIMIT 0.
bool reads_every_row(const RouteInput& input);

// The rows as storage::read_rows_to_arrow(table, bound.read_columns, 0, none)
// gives them. Declines where the batched scan does not serve the table (rows
// held in memory, an in-memory table, a column kind it cannot read), where
// the file has a single row group (nothing to share out), where a batch's
// columns are not the general read's names and types, and where a save moved
// rows while the groups were read.
FastPath<RouteAnswer> parallel_table_read(RouteInput& input);

}  // namespace zarn::query

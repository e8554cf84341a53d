// COUNT(*) of a whole table answered from the row count the table keeps:
// rows of the file, of the pending-row log and held in memory, less the
// deleted ones. Route "count_star_metadata", family "metadata".
#pragma once

#include <optional>
#include <string>

#include "query/executor/routes/route.h"

namespace zarn::query {

// The column name of a select list that is COUNT(*), COUNT(1) or COUNT(0)
// alone (not DISTINCT), over a plain table, with nothing that filters or
// groups: the item's alias, or "COUNT(<argument>)" ("COUNT(*)", "COUNT(1)").
std::optional<std::string> count_star_label(const sql::SelectStatement& stmt);

// The same for that select list over a plain table with a WHERE (and
// nothing that groups).
std::optional<std::string> filtered_count_label(const sql::SelectStatement& stmt);

// One row, one non-nullable Int64 column; OFFSET and LIMIT apply to it.
// Not applicable for any other shape.
FastPath<RouteAnswer> count_star_metadata(RouteInput& input);

}  // namespace zarn::query

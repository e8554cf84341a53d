// Star-schema GROUP BY over one join, such as SELECT d.region, SUM(f.amount),
// COUNT(*) FROM sales f JOIN stores d ON f.store_id = d.id GROUP BY
// d.region: the dimension's rows are numbered once by their grouping values,
// each key mapped to its row's number, and the fact rows are aggregated
// straight into their number's group, reading only the fact's key and
// measures, without joined rows being built.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Not applicable unless: one INNER join on one equality of integer key
// columns without other conditions; GROUP BY one to four columns of the
// joined (dimension) table other than its key, of text, integers, booleans,
// dates or timestamps; select items that are those columns or
// COUNT/SUM/AVG/MIN/MAX (not DISTINCT) over numeric fact columns, at least
// one; no HAVING or DISTINCT; a WHERE only when each of its conjuncts reads
// one of the two tables and the scan filter answers each table's part
// exactly (the dimension's rows then read by the filtered scan, the fact's
// kept by row bitmaps as its row groups are folded, which asks that its
// file hold every live row); the dimension's keys unique. Groups come out
// in order of their first fact row, float sums added in the fact's row
// order, as the general road's fold of the joined rows gives them.
FastPath<ExecutionResult> join_preaggregated_dimension(const sql::SelectStatement& stmt,
                                                       const std::filesystem::path& base_dir,
                                                       const std::filesystem::path& default_table_path);

}  // namespace zarn::query::joins

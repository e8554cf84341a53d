// Star-schema GROUP BY over one join, such as SELECT d.region, SUM(f.amount),
// COUNT(*) FROM sales f JOIN stores d ON f.store_id = d.id GROUP BY
// d.region: the dimension's integer keys are mapped to their labels once,
// and the fact rows are aggregated straight into their label's group
// without joined rows being built.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Not applicable unless: one INNER join on one equality of integer key
// columns without other conditions; GROUP BY one text column of the joined
// (dimension) table other than its key; select items that are that column
// or COUNT/SUM/AVG/MIN/MAX (not DISTINCT) over numeric fact columns, at
// least one; no WHERE, HAVING or DISTINCT; the dimension's keys unique.
FastPath<ExecutionResult> join_preaggregated_dimension(const sql::SelectStatement& stmt,
                                                       const std::filesystem::path& base_dir,
                                                       const std::filesystem::path& default_table_path);

}  // namespace zarn::query::joins

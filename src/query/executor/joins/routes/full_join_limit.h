// A FULL join under LIMIT whose WHERE names the FROM source alone, every
// conjunct rejecting NULLs: a joined row passes exactly when its FROM row
// passes, and each passing FROM row gives at least one row (matched or
// padded), so the first LIMIT FROM rows that pass are all the join needs.
// Rows the WHERE pushed into the FROM source already pass; the caller keeps
// the first LIMIT of them. When any conjunct names the joined source the
// cut is not taken: a FROM row could then lose every joined row and the
// answer fall short of LIMIT while more rows qualify.
#pragma once

#include <cstdint>
#include <optional>

#include "query/executor/joins/sources/source_columns.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query::joins {

// The FROM rows to keep; none when the statement is not of that shape (one
// FULL join, LIMIT without OFFSET, ORDER BY, DISTINCT, grouping, aggregates
// or windows, a WHERE whose every conjunct fits the FROM source `from`,
// named `from_names`, and rejects NULLs).
std::optional<uint64_t> full_join_from_rows(const sql::SelectStatement& stmt, const SourceColumns& sources,
                                            const arrow::RecordBatch& from,
                                            const std::vector<std::string>& from_names);

}  // namespace zarn::query::joins

// A correlated subquery answered without running it once per outer row, when
// its WHERE links the outer row through equalities of its own columns to
// outer references (WHERE l_orderkey = o_orderkey AND ...): its one table is
// read once under the conjuncts that do not mention the outer row, those
// rows are bucketed by the linked columns' values, and for each outer row the
// statement runs over that row's bucket alone, with the other correlated
// conjuncts bound to the row's values. A bucket's answer is reused for every
// outer row with the same key when nothing else refers to the outer row.
//
// Keys match by value as `=` does: NULL and NaN match nothing, numbers meet
// across widths; the road declines keys of two different kinds (text
// against a number, where `=` converts), a FROM other than one table, joins,
// `_id`, and `SET VARIABLE zarn_join_fast_paths = 'off'` (tests compare it
// with the run per outer row).
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// Calls `per_row(row, answer)` for every outer row, in order (then true). `outer_refs`
// are the subquery's outer references (correlated_outer_columns),
// `inner_columns` its table's columns.
FastPath<bool> answer_by_lookup(const sql::SelectStatement& sub, const arrow::RecordBatch& outer,
                                  const std::vector<std::string>& outer_refs,
                                  const std::vector<std::string>& inner_columns,
                                  const std::filesystem::path& table_path,
                                  const std::function<Status(int64_t, const arrow::RecordBatch&)>& per_row);

}  // namespace zarn::query

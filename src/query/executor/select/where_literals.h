// The check of a WHERE's literals against the columns they meet, before any
// route runs: a comparison the evaluator refuses for the column's kind (text
// against a number, a fraction against an integer column, text that is no
// integer) fails the statement whatever rows the table holds and whichever
// road answers it, instead of only when some road happens to evaluate it
// over rows.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// Every comparison of a column with a literal, IN list and BETWEEN in the
// WHERE's AND/OR/NOT structure, over a column of the table read as booleans,
// 64-bit integers, 64-bit floats or text (and "_id"), is evaluated once by
// the expression evaluator over one row of that column's kind; its error is
// the answer. Leaves over other columns, other tables or unknown names are
// left to the evaluator over the rows, so nothing the general road accepts
// is refused. `table_names` are the names the FROM item goes by.
Status validate_where_literals(const storage::TableStorage& table, const sql::SqlExpr& where,
                               const std::vector<std::string>& table_names);

}  // namespace zarn::query

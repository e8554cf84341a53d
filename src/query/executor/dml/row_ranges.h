// The rows a WHERE picks, read as one numeric column's closed range: the
// comparisons (=, <, <=, >, >=) and BETWEEN of one integer, float, date or
// timestamp column, joined by AND (dates and timestamps against texts). The
// writes that change a range of rows straight in the table file (UPDATE in
// place, DELETE by a staged patch) share this one reading, so that each picks
// exactly the rows the evaluator would.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// Rows whose value of `column` lies between two closed bounds. Integer
// columns compare with the bounds as integers (a strict bound already
// stepped past), float columns with the doubles. `column` may be "_id".
struct RowRange {
  std::string column;
  double lo = -INFINITY, hi = INFINITY;
};

// The WHERE as one column's range, or none when it is anything else: another
// operator, OR, two columns, a column of another kind (unsigned 64-bit
// integers among them), an integer literal at or past 2^53 in magnitude, a
// text that reads as no date. The range is empty (lo > hi) when the
// comparisons exclude each other. Reads the table's schema.
std::optional<RowRange> where_range(const storage::TableStorage& table, const std::string& table_name,
                                    const sql::SqlExpr& where);

}  // namespace zarn::query

// Where a WHERE conjunct may be evaluated before a join: on one input alone
// (every column it reads belongs to that input), and on the null-supplying
// side of an outer join only when it rejects NULLs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query::joins {

// The name a table source goes by: its alias, else its name as written; none
// for other FROM kinds.
std::optional<std::vector<std::string>> table_source_qualifiers(const sql::FromItem& item);

// Whether the expression can be evaluated on the batch alone: a qualified
// reference must name one of `qualifiers` and a column of the batch, a bare
// one a column of the batch; subqueries never fit.
bool expr_fits_side(const arrow::RecordBatch& batch, const sql::SqlExpr& e, const std::vector<std::string>& qualifiers);

// Whether the expression is false or unknown whenever the columns it reads
// are NULL (comparisons, LIKE, IN, BETWEEN, IS NOT NULL, AND with one such
// side, OR with two).
bool is_null_rejecting(const sql::SqlExpr& e);

}  // namespace zarn::query::joins

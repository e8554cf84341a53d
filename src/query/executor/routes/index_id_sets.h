// Row-id sets of a WHERE clause from a table's secondary indexes: the
// conditions an index can answer (a column compared with a literal, IN,
// BETWEEN), their lookups, and the combination of sets by AND and OR.
// Every set is sorted ascending without repeats.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"
#include "storage/api/index_reads.h"

namespace zarn::query::routes {

using RowIds = std::vector<uint64_t>;
// The table's type of a column; none for a column it lacks.
using ColumnTypeOf = std::function<std::optional<storage::DataType>(const std::string&)>;

// One condition a single-column lookup answers: the column (quotes and
// table qualifier dropped) and the lookup's predicate.
struct IndexCondition {
  std::string column;
  storage::IndexPredicate predicate;
  // No NULL literal: the lookup then finds exactly the rows the condition
  // keeps, and no row needs checking again (an index keeps NULL keys).
  bool exact = false;
};

// The condition of a WHERE leaf (parentheses looked through): column = <>
// < <= > >= literal in either order (<> gives none), IN and BETWEEN that are
// not negated with literal values. None for `_id`, for any other shape, and
// where a lookup would not compare as SQL does: only integer columns with
// integer literals and text columns with text literals qualify (float
// columns never: an index tells -0.0 from 0.0 and orders NaN).
std::optional<IndexCondition> index_condition(const sql::SqlExpr& leaf,
                                              const ColumnTypeOf& column_type);

// Both lists sorted, then the ids present in both, ascending.
RowIds intersect_id_lists(RowIds a, RowIds b);

// Sorted ascending, each id once.
void normalise_id_list(RowIds& ids);

// The ids of the rows the expression may keep, from the indexes alone: an
// AND gives the intersection of its sides' sets (one side without a set
// leaves the other's), an OR the union (a side without a set leaves none),
// a leaf the lookup of its condition on a single-column index of its column.
// Not applicable where no set can be given; lookup errors are returned.
FastPath<RowIds> index_id_set_for_predicate(storage::IndexManager& manager, const sql::SqlExpr& expr,
                                            const ColumnTypeOf& column_type);

}  // namespace zarn::query::routes

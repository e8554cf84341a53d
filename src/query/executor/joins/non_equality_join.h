// Joins on a condition that offers no equality key (a.ts BETWEEN b.lo AND
// b.hi, a.price < b.cap): the pairs of the product that satisfy the
// condition, and for LEFT, RIGHT and FULL the rows of the kept side(s) that
// found no partner, padded with NULLs (left columns first, as for INNER).
//
// The left input is taken in blocks, so that only one block's product is
// held at a time; the product of a block and the kept pairs are charged to
// the statement's memory budget, whose error ends a join too large to hold.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/joins/join_output.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

// Error (unsupported) for other join types, before any work.
Result<BatchPtr> non_equality_join(const BatchPtr& left, const BatchPtr& right, const sql::SqlExpr& on,
                                   sql::JoinType type, const std::optional<std::string>& qualifier,
                                   const std::filesystem::path& table_path, AggregationBudget* budget);

}  // namespace zarn::query::joins

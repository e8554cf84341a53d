// The key pair of a JOIN ON condition: the first conjunct that equates two
// column references, and the other conjuncts as one residual condition.
// Which join input an operand belongs to is decided by the caller from its
// qualifier and the columns of the inputs, never from its place around '='.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::joins {

struct JoinKeyColumn {
  std::string column;                      // without qualifier or quotes
  std::optional<std::string> qualifier;    // text before the last '.'
};

struct JoinKeyPair {
  JoinKeyColumn left;   // operand written left of '='
  JoinKeyColumn right;
};

struct EquiJoinKeys {
  JoinKeyPair keys;
  std::optional<sql::SqlExpr> residual;
};

// Errors (unsupported): "JOIN key must be a column reference".
Result<JoinKeyColumn> parse_join_key_column(const sql::SqlExpr& e);
// Errors (unsupported): "JOIN ON clause must be a simple equality" and those
// of parse_join_key_column.
Result<JoinKeyPair> parse_equi_join_condition(const sql::SqlExpr& e);
// Error (unsupported): "No equijoin condition found in JOIN ON clause".
Result<EquiJoinKeys> extract_equi_join_keys(const sql::SqlExpr& on);

// Clones of the AND-conjuncts, left to right; a parenthesised expression is
// one conjunct.
std::vector<sql::SqlExpr> split_conjuncts(const sql::SqlExpr& e);
// The conjuncts joined by AND, left-deep; none when the list is empty.
std::optional<sql::SqlExpr> and_all(std::vector<sql::SqlExpr> conjuncts);

// Every column name an expression reads outside its subqueries, as written
// (qualifiers kept), each once.
std::vector<std::string> expr_column_names(const sql::SqlExpr& e);

}  // namespace zarn::query::joins

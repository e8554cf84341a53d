// Subqueries inside expressions: IN (SELECT ...), EXISTS (SELECT ...) and
// scalar subqueries. Each subquery node of an expression is answered for
// every row of the outer batch and replaced by a reference to a hidden
// column holding those answers, so that the expression evaluator sees plain
// columns. A subquery runs as an ordinary SELECT through the dispatcher:
// once when it refers to no outer column, otherwise once per outer row with
// that row's values in place of its outer references, unless its link to
// the outer row is an equality (decorrelation.h, correlated_lookup.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class Array;
class RecordBatch;
class Schema;
}  // namespace arrow

namespace zarn::query {

// The table a subquery's FROM names, in the database of
// `default_table_path`; none when its FROM is not one table.
std::optional<std::filesystem::path> subquery_table_path(const sql::SelectStatement& stmt,
                                                         const std::filesystem::path& default_table_path);

// A subquery's SELECT, against the database of `default_table_path`.
Result<ExecutionResult> execute_subquery_select(const sql::SelectStatement& stmt,
                                                const std::filesystem::path& default_table_path);

// Hidden columns made for subquery answers begin with this.
inline constexpr std::string_view kSubqueryColumnPrefix = "__zarn_subquery_";

struct ResolvedSubqueries {
  std::shared_ptr<arrow::RecordBatch> batch;  // the outer batch plus one hidden column per subquery
  sql::SqlExpr expr;                          // the expression reading those columns
};

// None when the expression holds no subquery. `table_path` is the outer
// table's file: a subquery's FROM table is resolved beside it.
Result<std::optional<ResolvedSubqueries>> resolve_subqueries(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                             const sql::SqlExpr& expr,
                                                             const std::filesystem::path& table_path);

bool contains_subquery(const sql::SqlExpr& expr);

// The outer column a reference names: the field of that exact name, a
// qualified reference also by its bare name, a bare one also by the one
// joined column named "<qualifier>.<name>" (joins keep a right key so).
std::shared_ptr<arrow::Array> outer_column(const arrow::RecordBatch& outer, std::string_view ref);

// An equality key of a value: integers of every width, dates and timestamps
// by value, an integral float as the integer it equals, texts and bytes by
// content; values of different kinds never meet.
std::string value_key(const data::Value& v);

// The column a node names in its own text field (x LIKE, x IN (...),
// x BETWEEN, x IS NULL, x IN (SELECT ...)), if it has one.
const std::string* column_field(const sql::SqlExpr& e);
std::string* column_field(sql::SqlExpr& e);

// The parts of an AND chain (through parentheses), left to right.
std::vector<const sql::SqlExpr*> conjuncts_of(const sql::SqlExpr& e);

// The rows of `batch` for which `where` is TRUE, for a WHERE holding
// subqueries (none otherwise): the conjuncts without subqueries are applied
// first, then each conjunct with subqueries in turn, so that a correlated
// subquery runs only for the rows still in question.
Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> filter_with_subqueries(
    const std::shared_ptr<arrow::RecordBatch>& batch, const sql::SqlExpr& where,
    const std::filesystem::path& table_path);

// The column references of the subquery (its WHERE, HAVING and select
// list, and those of subqueries nested in them that no nearer scope holds)
// that name columns of the outer schema rather than of its own table:
// qualified ones by their qualifier, bare ones when `inner_columns` (the
// subquery table's columns, when known) lacks them, as SQL scoping has it.
// `table_path` places the nested subqueries' tables.
std::vector<std::string> correlated_outer_columns(const sql::SelectStatement& sub, const arrow::Schema& outer,
                                                  const std::vector<std::string>* inner_columns,
                                                  const std::filesystem::path& table_path);

// Whether every subquery of `expr` runs once whatever row surrounds it: none
// reads a column of `outer` (correlated_outer_columns, against the columns
// of the subquery's own tables beside `table_path`).
bool subqueries_uncorrelated(const sql::SqlExpr& expr, const arrow::Schema& outer,
                             const std::filesystem::path& table_path);

// The subquery with every outer reference replaced by the outer row's
// value as a typed literal, inside nested subqueries too (by the scoping
// rule of correlated_outer_columns).
Result<sql::SelectStatement> substitute_outer_refs(const sql::SelectStatement& sub,
                                                   const arrow::RecordBatch& outer, int64_t row,
                                                   const std::vector<std::string>& outer_refs,
                                                   const std::filesystem::path& table_path);

}  // namespace zarn::query

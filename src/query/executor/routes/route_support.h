// What the table routes share: the row budget a read may stop at, the
// statement shapes several routes recognise, and the one-row batches of
// answers made of one number.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/binder/bound_select.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}
namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// LIMIT + OFFSET (saturating), the rows a read must hand over when rows come
// in table order and the WHERE is applied by then: none without LIMIT, with
// ORDER BY, for a statement that aggregates, groups or is DISTINCT (its
// LIMIT counts result rows), or with window items; 0 under LIMIT 0, whatever
// the statement asks.
std::optional<uint64_t> scan_row_budget(const sql::SelectStatement& stmt);

// The columns a statement that does not aggregate reads: those it names
// itself and every name its subqueries hold (any may be an outer reference),
// with "_id" so that rows are there when no other name is a column (and for
// what reads rows by id); none: every column.
std::optional<std::vector<std::string>> statement_columns(const sql::SelectStatement& stmt);

// The columns the general road reads of the table: those of its window
// items, else statement_columns for a statement that does not aggregate,
// else the aggregated ones (every column under DISTINCT ON); none: every
// column.
std::optional<std::vector<std::string>> general_read_columns(const sql::SelectStatement& stmt);

// The id of a WHERE that is, or holds as a conjunct of its top-level AND
// chain, `_id = <integer literal>` (either side, parentheses allowed); none
// for any other WHERE and for a negative id (no row has one).
std::optional<uint64_t> id_point_of(const sql::SqlExpr& where);

// The ids a WHERE can keep when its top-level AND chain holds comparisons
// of `_id` with integer literals (=, <, <=, >, >=, either side, and BETWEEN):
// [lo, hi], empty when lo > hi. Other conjuncts are not looked at (the
// caller keeps the WHERE to test them); none without such a conjunct.
struct IdInterval {
  uint64_t lo = 0;
  uint64_t hi = UINT64_MAX;
  bool empty() const { return lo > hi; }
};
std::optional<IdInterval> id_interval_of(const sql::SqlExpr& where);

// The bound table's text column a reference names: a qualifier must be one
// of the names the FROM item goes by, and the column is spelled exactly so
// while no other column shares its name up to case (the evaluator finds
// columns by their spelling, the table ignoring case). None otherwise.
std::optional<std::string> plain_text_column(const BoundSelect& bound, const std::string& ref);

// Whether evaluating `e` can fail at some row but not at others (integer
// arithmetic, division by a column, casts, most functions): a route that
// evaluates it over fewer rows than the general road could then miss the
// general road's error. Failures every row meets at once (a type mismatch,
// a bad pattern) do not count.
bool cannot_fail_per_row(const sql::SqlExpr& e);

// One row of one non-nullable Int64 column.
Result<std::shared_ptr<arrow::RecordBatch>> one_int64_row(const std::string& name, int64_t value);

// An answer of one row: OFFSET and LIMIT still apply to it (OFFSET 1 or more,
// or LIMIT 0, leave no row).
ExecutionResult one_row_answer(std::shared_ptr<arrow::RecordBatch> row, const sql::SelectStatement& stmt);

}  // namespace zarn::query

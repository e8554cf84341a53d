// What the table routes share: the row budgets a read may stop at, the
// facts the gates read, the statement shapes several routes recognise, and
// the one-row batches of answers made of one number.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/executor/routes/route.h"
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
// LIMIT counts result rows), or with window items.
std::optional<uint64_t> scan_row_budget(const sql::SelectStatement& stmt);

// The budget of a plain scan of a file: LIMIT + OFFSET when nothing filters,
// sorts, groups or joins and every select item names columns (stars and
// plain columns); none otherwise. File readers stop after that many rows.
std::optional<uint64_t> plain_scan_row_budget(const sql::SelectStatement& stmt);

// Some select item's expression holds a scalar subquery (outside nested
// subqueries' own statements).
bool select_has_scalar_subquery(const sql::SelectStatement& stmt);

// The facts of the table and statement the gates read.
RouteFacts route_facts(const storage::TableStorage& table, const sql::SelectStatement& stmt,
                       const std::filesystem::path& table_path);

// The id of a WHERE that is, or holds as a conjunct of its top-level AND
// chain, `_id = <integer literal>` (either side, parentheses allowed); none
// for any other WHERE and for a negative id (no row has one).
std::optional<uint64_t> id_point_of(const sql::SqlExpr& where);

// One row of one non-nullable Int64 column.
Result<std::shared_ptr<arrow::RecordBatch>> one_int64_row(const std::string& name, int64_t value);

// An answer of one row: OFFSET and LIMIT still apply to it (OFFSET 1 or more,
// or LIMIT 0, leave no row).
ExecutionResult one_row_answer(std::shared_ptr<arrow::RecordBatch> row, const sql::SelectStatement& stmt);

}  // namespace zarn::query

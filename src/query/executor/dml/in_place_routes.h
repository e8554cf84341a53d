// The in-place roads of UPDATE: SET of numeric columns to literals, for the
// row of one `_id` (WHERE _id = n) or for every row whose numeric column lies
// in a range (=, <, <=, >, >=, BETWEEN and their AND on one integer, float,
// date or timestamp column; dates and timestamps against texts), written
// straight into the table file's row groups instead of being recorded as
// pending cell updates.
//
// They answer exactly as the general road would or not at all: every
// assignment is vetted (literal, converted by the column rule, a column the
// file holds as eight-byte numbers) and the table's state checked (nothing
// the general road would check of the new rows: no UNIQUE, PRIMARY KEY or
// AUTOINCREMENT assigned column, no CHECK or FOREIGN KEY; no indexes, every
// row in the file, no pending cell update of the WHERE column or of an
// assigned one) before the first byte is written;
// anything else is not applicable, having changed nothing, and the general
// road runs the whole statement.
//
// The general road itself writes in place as well: once it has read the
// chosen rows, evaluated every assignment over them and made its checks
// (`update_rows_in_place`), cells of numeric columns no index names go into
// the file instead of the pending cell updates, so that SET bal = bal + 5
// WHERE aid = k leaves nothing pending. Both roads are the "inplace" route
// family (SET VARIABLE zarn_inplace_routes = 'off').
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"
#include "storage/api/row_writes.h"
#include "storage/api/schema.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// One assignment of an UPDATE resolved against the table's schema.
struct AssignmentTarget {
  std::string column;
  storage::StorageTypeCode code = 0;
  storage::ColumnMeta meta;
  const sql::SqlExpr* expr = nullptr;
};

// Runs the statement in place and answers the rows it matched, or not
// applicable. The caller holds the table's write locks (change_table).
FastPath<uint64_t> update_in_place(storage::TableStorage& table, const std::string& table_name,
                                   const std::vector<AssignmentTarget>& targets,
                                   const std::optional<sql::SqlExpr>& where);

// Writes the general road's new cells of the chosen rows ("_id" and every
// column, as read for the statement; `cells` one per assignment and row, in
// assignment order, then row order, every check already made) into the
// file, and answers the rows chosen. Not applicable, having written
// nothing, for a column the file does not hold as eight-byte numbers, a
// column an index names, a NULL that would replace a number, a layout the
// in-place writer does not take, or a table whose file does not hold every
// row as reads see it. The caller holds the table's write locks.
FastPath<uint64_t> update_rows_in_place(storage::TableStorage& table, const std::vector<AssignmentTarget>& targets,
                                        const arrow::RecordBatch& chosen,
                                        const std::vector<storage::CellUpdate>& cells);

}  // namespace zarn::query

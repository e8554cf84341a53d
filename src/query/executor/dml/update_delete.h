// UPDATE t SET c = expr, ... [WHERE ...] and DELETE FROM t [WHERE ...]. Both
// choose their rows and change them under the table's write locks, on the
// engine's write-side object, so that no other writer changes the rows in
// between, and both move the table's change counter once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"
#include "storage/api/row_writes.h"

namespace arrow {
class RecordBatch;
}
namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// Every assignment is evaluated over the rows the WHERE selects (before any
// of them is applied, so SET a = b, b = a swaps), converted to its column's
// type like an INSERT value, checked against NOT NULL, UNIQUE and PRIMARY
// KEY, and only then recorded as pending cell updates; a new source vector
// also becomes the new value of the quantized columns derived from it.
// Invalid input "UPDATE cannot assign to internal _id", "UPDATE column '{}'
// does not exist", "quantized vector column '{}' is system-maintained and
// cannot be written directly". Answers the number of rows the WHERE selected.
Result<ExecutionResult> execute_update(const std::filesystem::path& table_path, const std::string& table_name,
                                       const sql::Assignments& assignments, const std::optional<sql::SqlExpr>& where);

// A row an UPDATE or DELETE would change, with its cells before and, for an
// UPDATE, its new cells converted to the column types.
struct ChosenRow {
  uint64_t id = 0;
  std::vector<std::pair<std::string, data::Value>> old_cells;
  std::vector<std::pair<std::string, data::Value>> new_cells;
};

// The rows the statement would change, every check of execute_update made,
// and nothing changed: what a transaction buffers.
Result<std::vector<ChosenRow>> choose_update_rows(const std::filesystem::path& table_path,
                                                  const std::string& table_name, const sql::Assignments& assignments,
                                                  const std::optional<sql::SqlExpr>& where);
Result<std::vector<ChosenRow>> choose_delete_rows(const std::filesystem::path& table_path,
                                                  const std::string& table_name,
                                                  const std::optional<sql::SqlExpr>& where);

// The same, choosing among the given rows ("_id" and every column) instead
// of the stored ones: a transaction's view of the table.
Result<std::vector<ChosenRow>> choose_update_rows_among(const std::filesystem::path& table_path,
                                                        const std::string& table_name,
                                                        const sql::Assignments& assignments,
                                                        const std::optional<sql::SqlExpr>& where,
                                                        const std::shared_ptr<arrow::RecordBatch>& rows);
Result<std::vector<ChosenRow>> choose_delete_rows_among(const std::filesystem::path& table_path,
                                                        const std::string& table_name,
                                                        const std::optional<sql::SqlExpr>& where,
                                                        const std::shared_ptr<arrow::RecordBatch>& rows);

// The cells given by row id, in one change: converted to the column types,
// checked against NOT NULL, UNIQUE, PRIMARY KEY, CHECK and FOREIGN KEY,
// recorded as pending cell updates. Rows that are no longer live are skipped. Answers the count of
// rows changed.
Result<uint64_t> update_rows_by_id(const std::filesystem::path& table_path, const std::string& table_name,
                                   std::vector<storage::CellUpdate> cells);

// Adds to `cells` the cells of the quantized columns derived from an assigned
// source vector: the source's value, encoded with their codecs when the cells
// reach the file. A cell naming a quantized column itself is invalid input.
Status add_derived_cells(const storage::TableSchema& schema, std::vector<storage::CellUpdate>& cells);

// The cells converted to their columns' types and checked against NOT NULL,
// UNIQUE and PRIMARY KEY over the table's rows; cells of rows no longer live
// are dropped; the cells of quantized columns derived from an assigned
// source vector are added. Nothing is changed. The caller holds the table's
// write lock.
Result<std::vector<storage::CellUpdate>> checked_cell_updates(storage::TableStorage& table,
                                                              std::vector<storage::CellUpdate> cells);

// Soft-deletes the rows and takes their keys out of the table's indexes.
// The caller holds the table's write lock.
Result<uint64_t> delete_and_unindex(storage::TableStorage& table, const std::filesystem::path& table_path,
                                    const std::vector<uint64_t>& ids);

// Soft-deletes the rows the WHERE selects (every row without one) and
// answers how many.
Result<ExecutionResult> execute_delete(const std::filesystem::path& table_path, const std::string& table_name,
                                       const std::optional<sql::SqlExpr>& where);

}  // namespace zarn::query

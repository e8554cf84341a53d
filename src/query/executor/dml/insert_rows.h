// INSERT INTO t [(columns)] VALUES (...), ...: DEFAULT cells and missing
// columns take the column's DEFAULT, values are converted to the column
// types (losslessly, else invalid input naming the column, the row and both
// kinds), NOT NULL, UNIQUE and PRIMARY KEY are checked, and only then are
// the rows stored, all in one write. A refused statement stores nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"
#include "storage/api/log_append.h"
#include "storage/api/schema.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// Answers RowsAffected with the number of rows, and their ids through
// `ids_out` when given. Takes the table's write locks itself.
Result<ExecutionResult> execute_insert(const std::filesystem::path& table_path, const std::string& table_name,
                                       const std::optional<std::vector<std::string>>& columns,
                                       const std::vector<sql::InsertRow>& rows,
                                       std::vector<uint64_t>* ids_out = nullptr);

// The statement's rows as `table` (of `schema`) would store them, every check
// made against the rows it holds except those whose ids are in `replaced`
// (rows the same change removes), nothing stored. `table_path` places the
// tables its FOREIGN KEYs name. Quantized vector columns are left out (the
// engine derives them; without a column list the values fill the other
// columns); naming one is invalid input "quantized vector column '{}' is
// system-maintained and cannot be written directly".
//
// An integer AUTOINCREMENT column that a row leaves out or gives NULL gets
// one more than the largest value of the column among the stored rows and
// the rows before it (1 for the first), also when it is NOT NULL; the caller
// holds the table's write lock from here until the rows are stored, so that
// no other writer hands out the same value. `next` carries the values still
// to give across the calls of one change (a commit's runs of rows); with
// `defer_autoincrement` such a cell stays NULL (a transaction's buffered
// rows: the commit gives the value).
using AutoIncrementNext = std::unordered_map<std::string, std::optional<int64_t>>;  // none: no value left
Result<std::vector<storage::ValueRow>> rows_to_store(const std::filesystem::path& table_path,
                                                     storage::TableStorage& table, const storage::TableSchema& schema,
                                                     const std::optional<std::vector<std::string>>& columns,
                                                     const std::vector<sql::InsertRow>& rows,
                                                     const std::unordered_set<uint64_t>& replaced = {},
                                                     AutoIncrementNext* next = nullptr,
                                                     bool defer_autoincrement = false);

// The rows as the INSERT would store them (defaults filled in, converted,
// checked), without storing them: what a transaction buffers. AUTOINCREMENT
// cells left to the engine stay NULL until the commit.
Result<std::vector<storage::ValueRow>> insert_rows_as_stored(const std::filesystem::path& table_path,
                                                             const std::string& table_name,
                                                             const std::optional<std::vector<std::string>>& columns,
                                                             const std::vector<sql::InsertRow>& rows);

}  // namespace zarn::query

// CHECK and FOREIGN KEY over the rows a write is about to store, and the
// restrict rule of FOREIGN KEY for the rows a DELETE is about to remove.
// Every check runs before the first write, so a refused statement changes
// nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"
#include "storage/api/row_writes.h"
#include "storage/api/schema.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// Every column's CHECK over the rows as they will be stored (a row whose
// condition is unknown, through a NULL, passes). Invalid input "CHECK
// constraint violated: {} (column '{}', row {})".
Status check_rows(const storage::TableSchema& schema, const std::vector<storage::ValueRow>& rows);

// Every non-null value of a column with a FOREIGN KEY occurs in the
// referenced column of the referenced table of the same database. Not found
// "FOREIGN KEY: referenced table '{}' does not exist"; invalid input
// "FOREIGN KEY constraint violated: value in column '{}' not found in {}.{}
// (row {})".
Status check_foreign_keys(const std::filesystem::path& table_path, const storage::TableSchema& schema,
                          const std::vector<storage::ValueRow>& rows);

// The rows of `table` a DELETE removes (by id) hold no value that a row of
// another table of the database references. Invalid input "FOREIGN KEY
// constraint violated: cannot delete from '{}' — value referenced by
// '{}.{}'".
Status check_not_referenced(storage::TableStorage& table, const std::filesystem::path& table_path,
                            const std::string& table_name, const std::vector<uint64_t>& removed_ids);

// Whether a column of another table of the database has a FOREIGN KEY
// naming the table (a DELETE then checks its rows by id).
Result<bool> referenced_by_other_tables(const std::filesystem::path& table_path);

}  // namespace zarn::query

// The statements that fill a table from a query's rows: INSERT INTO t
// [(columns)] SELECT ..., INSERT OVERWRITE TABLE t [PARTITION (k = v, ...)]
// SELECT ... and CREATE TABLE t [IF NOT EXISTS] AS SELECT ..., the last
// through the write of a batch of rows into a new table file. The query runs
// through the statement executor first, so every query form may feed them;
// the rows then take the INSERT road (defaults, lossless conversion,
// constraints), and a refused statement leaves the table as it was. The
// caller resolves the name to a checked path and holds the write lock.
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

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

struct QueryPlace {
  std::filesystem::path base_dir;
  std::filesystem::path default_table_path;
};

// Invalid input "INSERT SELECT returns {} columns but target has {} columns".
Result<ExecutionResult> execute_insert_select(const std::filesystem::path& table_path, const std::string& table_name,
                                              const std::optional<std::vector<std::string>>& columns,
                                              const sql::SqlStatement& query, const QueryPlace& place);

// A missing table is created with the query's columns (then the partition
// keys). Without a partition the new rows replace every row at once; with
// one, the partition's rows are deleted and the new ones inserted, after
// every new row has been checked.
Result<ExecutionResult> execute_insert_overwrite(const std::filesystem::path& table_path,
                                                 const std::string& table_name,
                                                 const std::vector<std::pair<std::string, data::Value>>& partition,
                                                 const sql::SqlStatement& query, const QueryPlace& place);

// One INSERT OVERWRITE branch of a Hive multi-table INSERT (FROM src INSERT
// OVERWRITE a SELECT ... INSERT OVERWRITE b SELECT ...).
struct OverwriteBranch {
  std::filesystem::path table_path;
  std::string table_name;
  const std::vector<std::pair<std::string, data::Value>>* partition;
  const sql::SqlStatement* query;
};

// Every branch as execute_insert_overwrite runs it, all or none: every query
// runs before anything is written, every branch's rows are converted and
// checked, then every table's change is shown at once (also across a
// crash). A table missing at the start is created and, when the statement
// fails, removed again. Invalid input "Hive multi-table INSERT writes table
// '{}' in more than one branch". Takes every target's write lock, in path
// order. Answers the count of rows inserted.
Result<ExecutionResult> execute_overwrite_branches(std::vector<OverwriteBranch> branches, const QueryPlace& place);

// Already exists "Table '{}' already exists" unless `if_not_exists`. The
// query's rows then go into the new table by write_batch_to_table_file.
Result<ExecutionResult> execute_create_table_as(const std::filesystem::path& table_path, const std::string& table_name,
                                                const sql::SqlStatement& query, bool if_not_exists,
                                                const QueryPlace& place);

// Makes the table at `table_path` with one column per field of the batch
// (its "_id" column, the rows' ids where they came from, is not a column):
// Boolean as Bool, Int64 and UInt64 as Int64, Float64 as Float64, Binary as
// Blob, any other type as String; then appends the batch's rows by the
// INSERT road and answers its count. Already exists when the table does;
// every cell is converted before the table is made, and refused rows leave
// no table. The open-table cache forgets the path afterwards, so that later
// readers see the new rows. Takes the table's write lock.
Result<ExecutionResult> write_batch_to_table_file(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                  const std::filesystem::path& table_path,
                                                  const std::string& table_name);

}  // namespace zarn::query

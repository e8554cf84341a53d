// Replacing every row of a table at once: TRUNCATE TABLE, and INSERT
// OVERWRITE's new contents. The table keeps its whole schema (columns,
// storage types, constraints, defaults, vector derivations). A file table's
// new file is written complete beside it and renamed over it, so a failure or
// a crash leaves either the old rows or the new; the side files that could
// bring old rows back (write-ahead log, pending rows, pending cell updates)
// are removed afterwards and the table's indexes are emptied, to be rebuilt
// from the new rows. An in-memory table is swapped whole in the registry.
// The caller resolves the name to a checked path and holds the write lock.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "storage/api/replace_all.h"

namespace zarn::query {

// The rows to store in `empty`, a table of `schema` without rows, checked
// as an INSERT into it would check them. An error leaves the table as it was.
using NewRows = storage::RowsWriter;

// Answers the number of rows stored. Not found "Table does not exist" when
// neither the in-memory registry nor the database's catalog knows the table.
Result<uint64_t> replace_table_rows(const std::filesystem::path& table_path, const NewRows& rows);

// RowsAffected(0); a listed table that has no file yet has nothing to empty
// and gets none.
Result<ExecutionResult> execute_truncate_table(const std::filesystem::path& table_path);

}  // namespace zarn::query

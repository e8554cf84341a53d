/*
 * Replaces a table's rows through storage::replace_all_rows, passing it a callback that evicts the
 * cached open storage and the path of the statistics file; truncation is the same replacement with
 * no rows.
 */
#include "query/executor/ddl/table_replace.h"

#include <system_error>

#include "query/executor/core/open_storage_cache.h"
#include "query/executor/planner/table_stats.h"
#include "storage/api/change_marks.h"
#include "storage/api/replace_all.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

Result<uint64_t> replace_table_rows(const fs::path& path, const NewRows& new_rows) {
  // The statistics describe the old rows.
  const fs::path derived[] = {table_stats_path(path)};
  return storage::replace_all_rows(path, new_rows,
                                   storage::ReplaceCaller{[&] { evict_table_storage(path); }, derived});
}

Result<ExecutionResult> execute_truncate_table(const fs::path& path) {
  std::error_code ec;
  // An in-memory table has no file to look for, so it goes directly to the replacement.
  if (!storage::is_memory_table_path(path) && !fs::exists(path, ec)) {
    ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_listed(path));
    if (!listed) return not_found("Table does not exist");
    return ExecutionResult::rows_affected(0);
  }
  // The writer ignores the table and schema it is given and supplies an empty row set.
  ZARN_TRY(replace_table_rows(path, [](storage::TableStorage&, const storage::TableSchema&) {
    return Result<std::vector<storage::ValueRow>>(std::vector<storage::ValueRow>{});
  }));
  return ExecutionResult::rows_affected(0);
}

}  // namespace zarn::query

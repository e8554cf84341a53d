// ANALYZE TABLE: reads every row and column of the table (pending rows and
// cells merged) and collects per column the distinct values (sampled above
// 199,999 rows), nulls, the smallest and largest display texts, the numeric
// range with a 32-bucket histogram and the 16 most common values. The record
// goes to the statistics cache and, when no write moved the table's change
// counter during the scan, to the statistics file (temporary file and
// rename). Answers one row per column.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/planner/table_stats.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

Result<ExecutionResult> analyze_table(const std::filesystem::path& table_path, const std::string& table_name);

// The statistics of one batch, every row read.
TableStats collect_table_stats(const arrow::RecordBatch& batch);

}  // namespace zarn::query

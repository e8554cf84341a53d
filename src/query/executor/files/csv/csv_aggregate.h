// COUNT, SUM, AVG, MIN and MAX over the numeric columns of a CSV file,
// optionally under an AND of numeric comparisons, computed by scanning the
// file's pieces in parallel without building its batch. The answer is the
// one the general road (read the file, then aggregate) gives, bit for bit:
// floating sums are added in file order, integer sums overflow exactly where
// the general road's would, and MIN/MAX pick values by the same rule. Files
// the general road would read differently (a value that widens its column,
// text that is not UTF-8, an unterminated quote, a line of the wrong length under the Error
// policy, warnings to print) are left to it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/files/file_options.h"
#include "query/executor/files/parquet/parquet_import.h"
#include "query/sql_parser/ast.h"

namespace zarn::query::files {

struct CsvAggregateItem {
  sql::AggregateFunction func;
  std::optional<std::string> column;  // none: COUNT(*)
  std::string label;
};

FastPath<ExecutionResult> csv_scalar_aggregates(const std::string& path, const CopyOptions& options,
                                                const std::vector<CsvAggregateItem>& items,
                                                const std::vector<NumericRowFilter>& filters);

}  // namespace zarn::query::files

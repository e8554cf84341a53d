// Runs one parsed statement: hands it to the operation of its kind, answers
// the session statements itself and refuses the kinds this road does not
// take. Kinds whose executors are not part of the engine yet fail with the
// unsupported error "Statement type not supported", never with a wrong
// answer. It installs itself as the statement road (core/statement_road.h),
// through which the operations below it run the statements they hold.
#pragma once

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

Result<ExecutionResult> dispatch_statement(sql::SqlStatement stmt, const std::filesystem::path& base_dir,
                                           const std::filesystem::path& default_table_path);

}  // namespace zarn::query

// The executor's entry: the one door through which SQL texts reach the
// engine. The simplest shapes, told by the text's query signature, are
// answered before any parsing (preparse/); every other text is parsed
// (through a process-wide cache of parsed texts) and each statement
// dispatched. The entry points below install the caller's execution context
// around the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/query_signature.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

class ZarnExecutor {
 public:
  // Parse errors are invalid-input errors carrying the parser's text
  // ("Query parse error: ..."); an empty text is "No statement to execute".
  // `signature` is the text's own (compute_query_signature of `sql`).
  // `parsed`, when given, is the one statement the text parses to (a
  // prepared statement's bound tree): it is taken instead of parsing.
  static Result<ExecutionResult> execute(std::string_view sql, const QuerySignature& signature,
                                         const std::filesystem::path& base_dir,
                                         const std::filesystem::path& default_table_path,
                                         sql::SqlStatement* parsed = nullptr);
  static Result<ExecutionResult> execute(std::string_view sql, const std::filesystem::path& base_dir,
                                         const std::filesystem::path& default_table_path);
};

// The context installed for the call and restored afterwards on every path.
Result<ExecutionResult> execute_in_context(const ExecutionContext& ctx, std::string_view sql);

// The same with the signature a caller already computed for its own routing
// (it must be the signature of `sql`), and the text's parse when the
// caller has it (see ZarnExecutor::execute).
Result<ExecutionResult> execute_with_signature(const ExecutionContext& ctx, std::string_view sql,
                                               const QuerySignature& signature, sql::SqlStatement* parsed = nullptr);

// Number of texts held by the parse cache (at most 1024).
size_t parse_cache_size();

}  // namespace zarn::query

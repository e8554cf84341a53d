// Short DELETE and UPDATE texts rebuilt into their statements without the
// parser: DELETE FROM t WHERE c <op> n and UPDATE t SET c = n WHERE d <op>
// m (n, or e + n or e - n for a column e), with <op> one of =, <, <=, >, >=
// and numbers as the parser reads them
// (an integer stays a 64-bit integer, never a double). Any other text,
// != and <> included, is left to the parser. The rebuilt statement runs
// through statement dispatch like a parsed one; the "preparse" route family
// switches the rebuild off.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// At most this many bytes, once trimmed and stripped of trailing ';'.
inline constexpr size_t kShortDmlLimit = 300;

// The statement the parser would build for the text, when the text is one of
// the short forms above; none otherwise.
std::optional<sql::SqlStatement> rebuild_short_dml(std::string_view sql);

// Not applicable unless the text is a short form naming a table that exists;
// otherwise the statement's own answer, its error included.
FastPath<ExecutionResult> run_short_dml(std::string_view sql, const std::filesystem::path& base_dir,
                                        const std::filesystem::path& default_table_path);

}  // namespace zarn::query

// SELECT texts answered straight from table storage before any parsing, by
// the shape their query signature names: COUNT(*) of a table, rows by `_id`,
// the whole table with or without LIMIT, one string equality, one numeric
// comparison with LIMIT, one LIKE, and the row of one integer key a
// single-column index holds (integer_equality_of's texts). Each answers exactly what the general
// road would, or declines (the text is then parsed and dispatched): a table
// that is a view, is missing or cannot be opened, a column not spelled
// exactly as stored, a storage error, and every table state a read cannot
// see whole make it decline. Each answer records its route name; the
// "preparse" route family switches them all off.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "query/executor/execution_result.h"
#include "query/executor/query_signature.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// Not applicable for every signature that names no such shape.
FastPath<ExecutionResult> answer_from_storage(std::string_view sql, const QuerySignature& signature,
                                              const std::filesystem::path& base_dir,
                                              const std::filesystem::path& default_table_path);

// SELECT * FROM table WHERE column LIKE 'pattern' as the parser builds it:
// no storage read answers LIKE, so that shape skips the parser only and runs
// the statement.
sql::SelectStatement like_select(const std::string& table, const std::string& column, const std::string& pattern);

}  // namespace zarn::query

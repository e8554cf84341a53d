// SELECT texts answered straight from table storage before any parsing, by
// the shape their query signature names: COUNT(*) of a table, rows by `_id`,
// the whole table with or without LIMIT, one string equality, one numeric
// comparison with LIMIT, one LIKE, and the row of one integer key a
// single-column index holds (integer_equality_of's texts). The text is bound
// from its signature over the table its FROM names (binder/bound_select.h)
// and the route table's first stage, the rows below, tried; each answers
// exactly what the general road would, or declines (the text is then parsed
// and dispatched): a table that is a view, is missing or cannot be opened, a
// column not spelled exactly as stored, a storage error, and every table
// state a read cannot see whole make it decline. The "preparse" route family
// switches them all off.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/query_signature.h"
#include "query/executor/routes/route.h"
#include "query/sql_parser/ast.h"

namespace zarn::query {

// Not applicable for every signature that names no such shape, and where no
// row answers.
FastPath<ExecutionResult> answer_from_storage(std::string_view sql, const QuerySignature& signature,
                                              const std::filesystem::path& base_dir,
                                              const std::filesystem::path& default_table_path);

// SELECT * FROM table WHERE column LIKE 'pattern' as the parser builds it.
sql::SelectStatement like_select(const std::string& table, const std::string& column, const std::string& pattern);

// The gates and routes of the first stage, each for a text bound before
// parsing whose listed columns the table spells exactly so.
bool text_counts_rows(const RouteInput& in);
bool text_reads_one_id(const RouteInput& in);
bool text_reads_ids(const RouteInput& in);
bool text_reads_table(const RouteInput& in);
bool text_reads_string_equal(const RouteInput& in);
bool text_reads_numeric_range(const RouteInput& in);
bool text_reads_like(const RouteInput& in);
bool text_reads_integer_key(const RouteInput& in);

// COUNT(*) from the file's live row count, only while every live row lies
// in the file.
FastPath<RouteAnswer> text_count_star(RouteInput& in);
// Rows by id; several in table order, each once.
FastPath<RouteAnswer> text_row_by_id(RouteInput& in);
FastPath<RouteAnswer> text_rows_by_ids(RouteInput& in);
// The whole table, or its LIMIT/OFFSET window.
FastPath<RouteAnswer> text_whole_table(RouteInput& in);
// One string equality, the window pushed into the read; declines where an
// index holds at most one row under the value (the index road answers).
FastPath<RouteAnswer> text_string_equal(RouteInput& in);
// One numeric comparison under LIMIT, from the mapped scan's positions.
FastPath<RouteAnswer> text_numeric_range(RouteInput& in);
// No storage read answers LIKE: the statement is built, not parsed, and
// run (over a text column only).
FastPath<RouteAnswer> text_like(RouteInput& in);
// The row of an integer key a single-column index holds once.
FastPath<RouteAnswer> text_row_by_key(RouteInput& in);

}  // namespace zarn::query

// UNION, INTERSECT and EXCEPT of two statements, with or without ALL, then
// the statement's own ORDER BY, LIMIT and OFFSET.
//
// Each branch runs through the ordinary statement executor, so a branch may
// itself be any statement. The result carries the left branch's column
// names (the right branch's when the left one returned no rows). UNION
// keeps the first occurrence of each row, left rows first; INTERSECT and
// EXCEPT keep left rows in left order, each once without ALL, every
// matching (or unmatched) one with ALL, whatever the right side's count.
// Rows match by value, NULL matching NULL.
//
// Errors: a branch's error unchanged; "Set operation requires same number
// of columns" and column types that differ (Arrow's text) are invalid data.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

Result<std::shared_ptr<arrow::RecordBatch>> execute_set_operation(const sql::UnionStatement& stmt,
                                                                  const std::filesystem::path& base_dir,
                                                                  const std::filesystem::path& default_table_path);

}  // namespace zarn::query

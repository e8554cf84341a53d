// Set operations of two range filters over one text column of one table,
// answered from one read of the table's two columns instead of running both
// branches: every distinct text's rows in each range are counted at once.
//
// Shapes (both branches `SELECT c FROM t WHERE x BETWEEN lo AND hi` over the
// same table, selected column c and filtered column x, numeric literal
// bounds, nothing else):
// - INTERSECT / EXCEPT without ALL: the texts with rows in both ranges /
//   in the left range only, in ascending byte order;
// - UNION [ALL] ordered by c alone (ASC or DESC, no NULLS setting; a branch
//   may also be x = n): each text once, or as often as it has rows in the
//   two ranges together, in that order; with ALL a LIMIT is required and
//   emission stops after LIMIT + OFFSET texts.
// The caller still applies the statement's ORDER BY, LIMIT and OFFSET. Not
// applicable when c is not text, holds a NULL, x is not a number, or under
// `SET VARIABLE zarn_set_operation_fast_paths = 'off'` (tests compare both
// roads). Rows pending in the table are read like stored ones.
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query {

// One non-nullable Utf8 column named as the selected column.
FastPath<std::shared_ptr<arrow::RecordBatch>> set_operation_by_ranges(const sql::UnionStatement& stmt,
                                                                      const std::filesystem::path& base_dir,
                                                                      const std::filesystem::path& default_table_path);

}  // namespace zarn::query

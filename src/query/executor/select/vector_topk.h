// Nearest-vector search in SQL: the FROM source topk_distance(col, [..], k,
// 'metric'), and SELECT ... FROM t ORDER BY <distance>(col, [..]) LIMIT n,
// whose candidate rows come from the vector search instead of a sort of the
// whole table.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// The k nearest rows of the table at `table_path`: every column of the
// table's rows ("_id" first), nearest first, and a last column "dist"
// (Float64, not nullable). An empty table gives an empty batch of that
// schema whatever the column. Errors: not found "topk_distance: table '{}'
// does not exist"; invalid input "topk_distance: unknown metric '{}'",
// "topk_distance: query vector must be non-empty and contain only finite
// values", "topk_distance: k must be greater than 0", "topk_distance:
// column '{}' not found", "topk_distance: column
// '{}' is not a vector column", "topk_distance: query dimension {} does not
// match column dimension {}"; the readers'.
Result<std::shared_ptr<arrow::RecordBatch>> execute_topk_distance(const std::filesystem::path& table_path,
                                                                  const sql::FromItem::TopkDistance& call);

// SELECT EXPLODE_RENAME(TOPK_DISTANCE(col, [..], k, 'metric'), 'a', 'b')
// FROM t [WHERE ...]: the k nearest rows (among those passing the WHERE) as
// two columns, names[0] the rows' `_id` (Int64) and names[1] their distance
// (Float64), nearest first; neither nullable. The same checks and errors as
// execute_topk_distance, and invalid input "explode_rename: requires at least
// 2 column name arguments"; the WHERE's. Without a WHERE only the vectors and
// ids are read.
Result<std::shared_ptr<arrow::RecordBatch>> execute_topk_explode(const std::filesystem::path& table_path,
                                                                 const sql::SqlExpr::TopkDistance& call,
                                                                 const std::vector<std::string>& names,
                                                                 const sql::SqlExpr* where);

// For a statement over one table with no WHERE, grouping, DISTINCT or
// windows, ordered only by a distance function of a float32 vector column
// and an array literal (ascending, NULLs last) under a LIMIT: the rows that
// can reach the first OFFSET + LIMIT places, in table order, every column.
// The generic path then sorts and cuts them as it would the whole table.
// Not applicable for every other statement, and when the search cannot
// prove that no row outside the candidates ties with or beats them.
FastPath<std::shared_ptr<arrow::RecordBatch>> nearest_rows_for_order(storage::TableStorage& table,
                                                                     const sql::SelectStatement& stmt);

}  // namespace zarn::query

// Join sources read whole before the joins: a file named by its path
// ('sales.csv'), READ_CSV / READ_JSON / READ_PARQUET, and topk_distance(...)
// over the statement's default table (its rows nearest first, "_id" and
// "dist" among the columns). Each goes by its alias when it has one.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::query::joins {

struct FileJoinSource {
  std::shared_ptr<arrow::RecordBatch> rows;
  std::optional<std::string> alias;
};

// Nothing for other FROM items (tables, subqueries, lateral views); the
// readers' errors otherwise.
std::optional<Result<FileJoinSource>> read_file_join_source(const sql::FromItem& item,
                                                            const std::filesystem::path& default_table_path);

}  // namespace zarn::query::joins

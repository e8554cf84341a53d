// What the special join routes share: the two tables of a one-join
// statement, opened, with their columns known by source, and the ON key pair
// placed on its sides by qualifier or by the table that has the column.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/joins/sources/source_columns.h"
#include "query/sql_parser/ast.h"

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query::joins {

struct TwoTables {
  std::array<std::filesystem::path, 2> paths;  // FROM table, joined table
  std::array<std::shared_ptr<storage::TableStorage>, 2> tables;
  SourceColumns sources;  // source 0 the FROM table, 1 the joined one
};

// Not applicable unless the statement has one join whose FROM and right
// items are existing tables; errors of opening them.
FastPath<TwoTables> open_two_tables(const sql::SelectStatement& stmt, const std::filesystem::path& base_dir,
                                    const std::filesystem::path& default_table_path);

struct SidedKeys {
  std::array<ColumnTag, 2> keys;     // [0] the FROM table's column, [1] the joined table's
  std::vector<sql::SqlExpr> others;  // the other ON conjuncts
};

// The first ON conjunct equating a column of each table.
std::optional<SidedKeys> sided_keys(const SourceColumns& sources, const sql::SqlExpr& on);

// open_two_tables and sided_keys together, for routes whose ON condition is
// one key equality and nothing else.
struct KeyedTables {
  TwoTables two;
  std::array<ColumnTag, 2> keys;
};
FastPath<KeyedTables> open_keyed_tables(const sql::SelectStatement& stmt, const std::filesystem::path& base_dir,
                                        const std::filesystem::path& default_table_path);

// A route's batch finished as the statement asks: ORDER BY (naming output
// columns only; not applicable for anything else), LIMIT and OFFSET; an
// empty result keeps its schema.
FastPath<ExecutionResult> finish_route_batch(std::shared_ptr<arrow::RecordBatch> batch,
                                             const sql::SelectStatement& stmt);

// Which sources an expression reads (each once); none when a reference is
// unknown or ambiguous.
std::optional<std::vector<int>> sources_of_expr(const SourceColumns& sources, const sql::SqlExpr& e, int visible);

}  // namespace zarn::query::joins

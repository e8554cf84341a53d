// Reads of one table under one simple condition, shared by the filtered
// retrieval methods of the Python row API and the session's fast roads: rows whose text column
// equals a value, rows whose numeric column stands in a comparison with a
// number, and aggregates over the latter. Each answers exactly what the
// equivalent SELECT answers (same rows, same order, same values) or
// declines with none, and the caller takes the general road.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <filesystem>

#include "common/result.h"
#include "query/executor/core/context.h"
#include "query/sql_parser/ast.h"

namespace arrow {
class RecordBatch;
}

namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
// None: "_id" and every column, as SELECT * gives them.
using Projection = std::optional<std::vector<std::string>>;

// The batch's columns in the projection's order (the reads put "_id"
// first); the batch itself without a projection; none when a named column
// is missing.
BatchPtr in_projection_order(BatchPtr batch, const Projection& projection);

// A projection the reads can serve: each name a column of the table spelt
// exactly as the table spells it, or "_id", none named twice, at least one.
bool projection_fits(const storage::TableStorage& table, const std::vector<std::string>& columns);

// The statement run as the executor runs a SELECT in the context, `path`
// being its FROM table's file. A statement the executor refuses (an
// overflowing SUM, say) is left to the caller's own SELECT, which reports
// it: none.
std::optional<BatchPtr> run_select(const ExecutionContext& ctx, sql::SelectStatement stmt,
                                   const std::filesystem::path& path);

// Whether every column of the projection (every column without one) reads
// through the direct reads as the executor shows it: not so for blob,
// vector and other kinds those reads leave empty or show otherwise.
bool plain_output(const storage::TableStorage& table, const Projection& projection);

// The rows [offset, offset + limit) whose text column `column` equals
// `value`, shaped by the projection (in its order). None when the column is
// not a text column of the table, the projection does not fit or an output
// column does not read as a plain value. Read errors are answered.
Result<std::optional<BatchPtr>> string_eq_rows(storage::TableStorage& table, const Projection& projection,
                                               const std::string& column, const std::string& value, uint64_t limit,
                                               uint64_t offset);

// `column <op> number`, with op one of =, <, <=, >, >=.
struct NumericComparison {
  sql::BinaryOperator op = sql::BinaryOperator::Eq;
  std::variant<int64_t, double> number;
};

// The comparison of an operator text ("=", "<", "<=", ">", ">="); none for
// any other text.
std::optional<sql::BinaryOperator> comparison_operator(std::string_view text);

// The rows [offset, offset + limit) for which the comparison holds, shaped
// by the projection. Read from the table directly when its numeric column
// compares exactly there, else by the SELECT the request stands for, run
// by the executor in the context. None when the column is not an integer or
// float column of the table, the projection does not fit or the number is
// not finite; errors of the direct read are answered.
Result<std::optional<BatchPtr>> numeric_comparison_rows(const ExecutionContext& ctx, storage::TableStorage& table,
                                                        const std::filesystem::path& path, const std::string& name,
                                                        const Projection& projection, const std::string& column,
                                                        const NumericComparison& comparison, uint64_t limit,
                                                        uint64_t offset);

// The aggregates of a plain select list (COUNT, SUM, AVG, MIN, MAX of a
// column, COUNT(*)) over the rows for which the comparison holds, as the
// executor answers `SELECT <items> FROM <name> WHERE column <op> number`.
// None when an item is anything else, the column is not numeric, the
// number is not finite or the executor refuses the statement.
Result<std::optional<BatchPtr>> numeric_comparison_aggregates(const ExecutionContext& ctx,
                                                              storage::TableStorage& table,
                                                              const std::filesystem::path& path,
                                                              const std::string& name,
                                                              const std::vector<sql::SelectColumn>& items,
                                                              const std::string& column,
                                                              const NumericComparison& comparison);

// Every column of the rows [offset, offset + limit) as SELECT * gives them,
// read at their row positions alone: only while nothing is pending and no
// stored row is deleted (positions are then the rows of the merged read),
// else not applicable.
FastPath<BatchPtr> settled_window(storage::TableStorage& table, uint64_t offset, uint64_t limit);

}  // namespace zarn::query

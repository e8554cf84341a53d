// WHERE clauses that the storage layer's filtered reads can answer: the
// conversion of a WHERE tree into a ScanFilter, and the read of a table's
// rows through that filter. A WHERE is pushed only where the filter selects
// exactly the rows the expression evaluator keeps for that table's columns
// (integers compared as integers, NULL never matching); any other WHERE is
// left to the evaluator.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "query/sql_parser/ast.h"
#include "storage/api/mapped_kernels.h"

namespace arrow {
class RecordBatch;
}
namespace zarn::storage {
class TableStorage;
struct FilterOutput;
}

namespace zarn::query {

// Whether every road reads the column's cells as the same plain values:
// booleans, numbers, texts, binary, dates and timestamps, and "_id"; not
// vectors, JSON, blobs or arrays, which some reads hand back as stored bytes.
bool reads_as_plain_value(const storage::TableStorage& table, std::string_view column);

// The same test for a stored column of `type` that the table's file lists
// with `code` (none: not in the file yet).
bool plain_value_type(storage::DataType type, std::optional<storage::StorageTypeCode> code);

// A literal, a unary minus applied directly to one, number literals with a
// fraction combined by + - * (valued as the evaluator values them), or
// integer literals so combined without overflow, as a filter literal; none
// for NULL, non-finite floats, negated unsigned or non-numeric values, the
// smallest Int64 negated, and every other expression.
std::optional<storage::ScanValue> literal_to_scan_value(const sql::SqlExpr& operand);

// The filter of a WHERE made of column-versus-literal comparisons, non-negated
// IN lists and BETWEEN, IS [NOT] NULL, AND and OR; none when any part is
// something else. Consults no schema.
std::optional<storage::ScanFilter> where_to_scan_filter(const sql::SqlExpr& where);

// The filter of a WHERE that selects exactly the rows the evaluator would
// (the same rules as read_pushed_where below); none otherwise. A Boolean
// column alone, or under NOT, is its test against TRUE or FALSE.
std::optional<storage::ScanFilter> exact_scan_filter(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                     const std::vector<std::string>& table_names);

// As exact_scan_filter, and UInt64 columns compared (=, <>, <, <=, >, >=,
// BETWEEN) with unsigned or non-negative integer literals too, which the
// evaluator compares as unsigned numbers: only for the mapped folds, whose
// row tests compare those cells so (kernels/aggregates/row_masks.h); the
// other readers of a filter do not.
std::optional<storage::ScanFilter> exact_fold_filter(const storage::TableStorage& table, const sql::SqlExpr& where,
                                                     const std::vector<std::string>& table_names);

// The candidate positions a scan named, or not applicable when they are more
// than half the stored rows of a large table and no row budget `wanted`
// stops the read early: reading that many rows by position is slower than
// reading the table in one pass.
FastPath<std::vector<uint64_t>> few_enough_candidates(const storage::TableStorage& table,
                                                      FastPath<std::vector<uint64_t>> candidates,
                                                      std::optional<uint64_t> wanted);

// The table's rows ("_id" first, then every column) that pass `where`, read
// through the storage layer's filtered reads; not applicable for a table
// holding vectors, JSON, blobs or arrays, and when some part
// of the WHERE names a column the table does not spell exactly so, another
// table, a column kind other than booleans, integers, 64-bit floats and
// texts, or a literal whose comparison the filter would answer differently
// from the evaluator (a float against an integer column, an integer beyond
// 2^53 against a float column, != on a float column, NULL in an IN list).
// `table_names` are the names the FROM item goes by (table, alias). With
// `wanted`, reading may stop once that many rows passed (the answer then
// holds at least the first `wanted` in table order). With `output`, the
// filtered read hands back only those columns.
FastPath<std::shared_ptr<arrow::RecordBatch>> read_pushed_where(storage::TableStorage& table,
                                                                const sql::SqlExpr& where,
                                                                const std::vector<std::string>& table_names,
                                                                std::optional<uint64_t> wanted = std::nullopt,
                                                                const storage::FilterOutput* output = nullptr);

// The columns the general road reads for the statement once a read has
// answered its WHERE (the columns the rest names and "_id"; every column
// for `*`), as a filtered read's output: a route that hands the general
// road its rows, the WHERE taken out, need not build the others.
storage::FilterOutput general_read_output(const storage::TableStorage& table, const sql::SelectStatement& stmt);

}  // namespace zarn::query

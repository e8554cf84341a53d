// Appending rows given as maps from column name to value to the table
// object's in-memory rows, logged first in the table's write-ahead log when
// the table keeps one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/file/format/column_types.h"

namespace zarn::storage {

class OnDemandStorage;

using ValueRow = std::unordered_map<std::string, data::Value>;

// Gives the rows consecutive ids from the table's counter and appends them to
// the in-memory rows. A column the table has takes values of its own class
// (integers widen to floats, other values become their text in string
// columns, values that do not fit are NULL); a new column takes its type from
// the first non-NULL value any row gives it (a column that only NULLs name is
// a string column). "_id" keys are ignored. With a write-ahead log the batch
// is logged and flushed first ("max" also syncs). Errors: the log's, and the
// vector checks of insert_typed_columns.
// With `taken_first_id` the caller has taken the ids from it on and answers
// for the rows reaching disk itself (a transaction's commit, whose last step
// makes them visible): they take those ids and nothing is logged here.
Result<std::vector<uint64_t>> insert_rows_wal(OnDemandStorage& t, std::span<const ValueRow> rows,
                                              std::optional<uint64_t> taken_first_id = std::nullopt);

// The column type a value of each kind starts: the type of the same name,
// except that a FixedList starts a Binary column.
DataType value_kind_to_data_type(data::ValueKind kind);

// Every key the rows carry but "_id", in order of first appearance, with the
// type of the first non-NULL value under it (Null when there is none).
std::vector<std::pair<std::string, DataType>> first_value_types(std::span<const ValueRow> rows);

}  // namespace zarn::storage

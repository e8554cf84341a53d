// The UNIQUE and PRIMARY KEY test of INSERT and UPDATE: the new values of a
// column must differ from one another and from the values of the stored rows
// that keep theirs. NULLs never collide.
#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "data/value.h"
#include "storage/api/schema.h"

namespace arrow {
class RecordBatch;
}
namespace zarn::storage {
class TableStorage;
}

namespace zarn::query {

// A value converted to its column's type as a key text: equal values give
// equal texts (the debug text tells kinds and payloads apart; -0.0 is 0.0).
std::string key_text(const data::Value& v);

// "_id" and the `columns` of stored rows (the batch may hold more columns):
// with `keys` (per key, one value per column), only the rows holding one of
// them where the filtered reads pick those exactly (integer keys, or a few
// text keys); every row otherwise. Callers match rows by key_text all the
// same. A key holding a NULL picks no row.
Result<std::shared_ptr<arrow::RecordBatch>> stored_rows_for_keys(storage::TableStorage& table,
                                                                 const std::string& table_name,
                                                                 const std::vector<std::string>& columns,
                                                                 const std::vector<std::vector<data::Value>>* keys);

// `stored` holds "_id" and the column; rows whose id is in `replaced` are
// left out (their values are being overwritten). Invalid input
// "{} constraint violated: duplicate value in column '{}'" with the label
// "PRIMARY KEY" or "UNIQUE".
Status check_unique_values(const storage::ColumnMeta& meta, const std::string& column,
                           const std::vector<data::Value>& new_values, const arrow::RecordBatch& stored,
                           const std::unordered_set<uint64_t>& replaced);

}  // namespace zarn::query

#include "query/executor/dml/unique_keys.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "query/executor/dml/column_values.h"

namespace zarn::query {

Status check_unique_values(const storage::ColumnMeta& meta, const std::string& column,
                           const std::vector<data::Value>& new_values, const arrow::RecordBatch& stored,
                           const std::unordered_set<uint64_t>& replaced) {
  auto duplicate = [&] {
    return invalid_input("{} constraint violated: duplicate value in column '{}'",
                         meta.primary_key ? "PRIMARY KEY" : "UNIQUE", column);
  };
  // Values are converted to the column's type before they get here, so the
  // debug text (kind and payload) identifies equal values.
  std::unordered_set<std::string> seen;
  for (const auto& v : new_values)
    if (!v.is_null() && !seen.insert(v.debug()).second) return duplicate();
  if (seen.empty()) return ok_status();
  auto ids = stored.GetColumnByName("_id");
  auto values = stored.GetColumnByName(column);
  if (!ids || !values) return ok_status();
  const auto& id_array = static_cast<const arrow::Int64Array&>(*ids);
  for (int64_t r = 0; r < stored.num_rows(); ++r) {
    if (replaced.count(uint64_t(id_array.Value(r)))) continue;
    data::Value v = cell_value(*values, r);
    if (!v.is_null() && seen.count(v.debug())) return duplicate();
  }
  return ok_status();
}

}  // namespace zarn::query

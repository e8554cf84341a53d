#include "query/executor/window/partitions.h"

#include <arrow/api.h>

#include "common/cancel.h"
#include "query/executor/aggregation/group_keys.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/projection.h"
#include "query/executor/set_operations/row_compare.h"
#include "query/executor/table_names.h"

namespace zarn::query {

bool Partitioning::peers(int64_t a, int64_t b) const {
  for (const auto& k : keys)
    if (compare_array_rows(*k.column, a, b) != Ordering::Equal) return false;
  return true;
}

namespace {

// Rows bucketed by group, each bucket in ascending position.
std::vector<std::vector<int64_t>> bucket_rows(const Groups& groups, int64_t rows) {
  std::vector<std::vector<int64_t>> out(groups.count());
  for (int64_t r = 0; r < rows; ++r) out[groups.group_of_row[r]].push_back(r);
  return out;
}

// One stable sort of all rows by the keys; each partition then takes its
// rows in that order, so ties keep their input order.
Result<std::vector<std::vector<int64_t>>> sorted_partitions(const Groups& groups, const std::vector<SortKey>& keys,
                                                            int64_t rows) {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  std::vector<sql::OrderByClause> order;
  for (size_t i = 0; i < keys.size(); ++i) {
    sql::OrderByClause o;
    o.column = "__window_key_" + std::to_string(i);
    o.descending = keys[i].descending;
    fields.push_back(arrow::field(o.column, keys[i].column->type(), true));
    columns.push_back(keys[i].column);
    order.push_back(std::move(o));
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
  ZARN_ASSIGN_OR_RETURN(auto indices, order_indices(batch, order));
  const auto& positions = static_cast<const arrow::UInt64Array&>(*indices);
  std::vector<std::vector<int64_t>> out(groups.count());
  for (int64_t r = 0; r < rows; ++r) {
    const auto row = static_cast<int64_t>(positions.Value(r));
    out[groups.group_of_row[row]].push_back(row);
  }
  return out;
}

}  // namespace

Result<Partitioning> partition_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                    const std::vector<std::string>& partition_by,
                                    const std::vector<sql::OrderByClause>& order_by) {
  Partitioning out;
  for (const auto& o : order_by) {
    auto column = batch_column_by_name(*batch, o.column);
    if (column) out.keys.push_back(SortKey{decode_dictionary_column(column), o.descending});
  }
  std::vector<std::shared_ptr<arrow::Array>> group_keys;
  for (const auto& name : partition_by)
    if (auto column = batch_column_by_name(*batch, name)) group_keys.push_back(column);
  const int64_t rows = batch->num_rows();
  AggregationBudget budget = AggregationBudget::from_environment();
  ZARN_ASSIGN_OR_RETURN(Groups groups, assign_groups(group_keys, rows, GroupRoute::Auto, &budget));
  ZARN_TRY(check_cancelled());
  if (out.keys.empty()) {
    out.partitions = bucket_rows(groups, rows);
  } else {
    ZARN_ASSIGN_OR_RETURN(out.partitions, sorted_partitions(groups, out.keys, rows));
  }
  return out;
}

}  // namespace zarn::query

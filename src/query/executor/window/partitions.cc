#include "query/executor/window/partitions.h"

#include <arrow/api.h>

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

Result<std::shared_ptr<arrow::Array>> int_array(const std::vector<int64_t>& values) {
  arrow::Int64Builder b;
  arrow::Status st = b.AppendValues(values);
  std::shared_ptr<arrow::Array> out;
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// One stable sort of all rows by (partition, keys..., position); the
// partitions are then the runs of equal group numbers.
Result<std::vector<std::vector<int64_t>>> sorted_partitions(const Groups& groups, const std::vector<SortKey>& keys,
                                                            int64_t rows) {
  std::vector<int64_t> group(rows), position(rows);
  for (int64_t r = 0; r < rows; ++r) {
    group[r] = groups.group_of_row[r];
    position[r] = r;
  }
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  std::vector<sql::OrderByClause> order;
  auto add = [&](std::string name, std::shared_ptr<arrow::Array> column, bool descending) {
    fields.push_back(arrow::field(name, column->type(), true));
    columns.push_back(std::move(column));
    sql::OrderByClause o;
    o.column = std::move(name);
    o.descending = descending;
    order.push_back(std::move(o));
  };
  ZARN_ASSIGN_OR_RETURN(auto group_column, int_array(group));
  ZARN_ASSIGN_OR_RETURN(auto position_column, int_array(position));
  add("__window_partition", group_column, false);
  for (size_t i = 0; i < keys.size(); ++i) add("__window_key_" + std::to_string(i), keys[i].column, keys[i].descending);
  add("__window_position", position_column, false);
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
  ZARN_ASSIGN_OR_RETURN(auto sorted, apply_order_by(batch, order));
  const auto& g = static_cast<const arrow::Int64Array&>(*sorted->column(0));
  const auto& p = static_cast<const arrow::Int64Array&>(*sorted->column(sorted->num_columns() - 1));
  std::vector<std::vector<int64_t>> out(groups.count());
  for (int64_t r = 0; r < rows; ++r) out[g.Value(r)].push_back(p.Value(r));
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
  ZARN_ASSIGN_OR_RETURN(Groups groups, assign_groups(group_keys, rows));
  if (out.keys.empty()) {
    out.partitions = bucket_rows(groups, rows);
  } else {
    ZARN_ASSIGN_OR_RETURN(out.partitions, sorted_partitions(groups, out.keys, rows));
  }
  return out;
}

}  // namespace zarn::query

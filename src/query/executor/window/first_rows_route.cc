/*
 * Answers a query for row number 1 of each partition with one grouping scan that takes the minimum
 * or maximum per key. The select list is first checked against the one accepted shape, and
 * anything else returns not_applicable before the scan starts. The scan's groups then fill a key,
 * a value and a number array, which are laid out in select-list order as one batch.
 */
#include "query/executor/window/first_rows_route.h"

#include <arrow/api.h>

#include "common/ascii.h"
#include "kernels/group_kernels.h"
#include "query/executor/core/table_names.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using C = sql::SelectColumn;

// A plain column name of the table (no qualifier, no quotes to resolve).
std::optional<std::string> plain_name(std::string_view written) {
  // Surrounding double quotes are dropped, so "k" gives k, while a name with a dot such as t.k
  // gives none.
  std::string_view name = trim_double_quotes(written);
  if (name.empty() || name.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

}  // namespace

// Each clause ruled out here could remove, merge, reorder or cut rows in ways the grouping scan
// does not reproduce.
bool numbered_first_rows(const RouteInput& in) {
  const BoundSelect& b = in.bound;
  return b.numbered_rows == 1u && !b.filtered && !b.distinct && !b.distinct_on_keys && b.group_keys == 0 &&
         !b.having && b.order_keys == 0 && !b.limit && !b.offset && !b.joined;
}

// `window_row_number_limit` must be set before the call, as it is dereferenced without a test.
FastPath<RouteAnswer> first_row_per_partition(RouteInput& in) {
  const auto& s = in.stmt;
  const C::WindowFunction* w = nullptr;
  for (const auto& c : s.columns) {
    if (const auto* f = c.as<C::WindowFunction>()) {
      if (w) return not_applicable;
      w = f;
    } else if (!c.as<C::Column>() && !c.as<C::ColumnAlias>()) {
      return not_applicable;
    }
  }
  // An explicit nulls_first is turned away because the NULL rule further down is built on the
  // default placement.
  if (!w || !iequals_ascii(w->name, "ROW_NUMBER") || w->wrapper || w->frame || w->partition_by.size() != 1 ||
      w->order_by.size() != 1 || w->order_by[0].expr || w->order_by[0].nulls_first)
    return not_applicable;
  const std::string output = w->alias.value_or(ascii_lower(w->name));
  // The row limit must be on this function's output, which is called row_number when it has no
  // alias.
  if (!iequals_ascii(output, s.window_row_number_limit->first)) return not_applicable;
  const auto key = plain_name(w->partition_by[0]);
  const auto value = plain_name(w->order_by[0].column);
  if (!key || !value || *key == *value || *key == "_id" || *value == "_id") return not_applicable;
  const auto value_type = in.table.has_column(*value);
  if (in.table.has_column(*key) != storage::DataType::Int64 ||
      (value_type != storage::DataType::Int64 && value_type != storage::DataType::Float64))
    return not_applicable;
  // Every other column must be the key or the value. This pass also guarantees that the plain_name
  // calls dereferenced while building the batch return a name.
  for (const auto& c : s.columns) {
    if (c.as<C::WindowFunction>()) continue;
    const auto* col = c.as<C::Column>();
    const auto name = plain_name(col ? col->name : c.as<C::ColumnAlias>()->column);
    if (!name || (*name != *key && *name != *value)) return not_applicable;
  }

  storage::NumericGroupKey group_key;
  group_key.column = *key;
  storage::NumericGroupValue read;
  read.column = *value;
  read.extremes = true;
  auto scanned = storage::numeric_group_scan(in.table, group_key, std::span<const storage::NumericGroupValue>(&read, 1));
  if (!scanned.ok()) return std::move(scanned).without_value<RouteAnswer>();
  const storage::NumericGroups& g = scanned.value();
  const bool descending = w->order_by[0].descending;
  const bool floats = value_type == storage::DataType::Float64;

  arrow::Int64Builder keys, numbers, ints;
  arrow::DoubleBuilder reals;
  arrow::Status st;
  for (size_t k = 0; k < g.size() && st.ok(); ++k) {
    st = g.key_null[k] ? keys.AppendNull() : keys.Append(g.keys[k]);
    if (st.ok()) st = numbers.Append(1);
    // For the values 5, 9 and NULL, `rows` is 3 and `non_null` is 2: ascending gives 5, descending
    // gives NULL because 2 < 3. With only NULLs both orders give NULL.
    const storage::NumericGroupTotals& t = g.totals[k];
    // Descending, a NULL is the first row; ascending, only when all are.
    const bool null_first = descending ? t.non_null < g.rows[k] : t.non_null == 0;
    // Leaves before the value append could overwrite the failed status.
    if (!st.ok()) break;
    if (floats) {
      // The totals of a Float64 column may be held as integers, shown by a false flag in
      // float_values; the integer extreme is then converted. An empty float_values means float
      // totals.
      const bool stored_float = g.float_values.empty() || g.float_values[0];
      const double v = stored_float ? (descending ? t.float_max : t.float_min)
                                    : static_cast<double>(descending ? t.int_max : t.int_min);
      st = null_first ? reals.AppendNull() : reals.Append(v);
    } else {
      st = null_first ? ints.AppendNull() : ints.Append(descending ? t.int_max : t.int_min);
    }
  }
  std::shared_ptr<arrow::Array> key_array, value_array, number_array;
  if (st.ok()) st = keys.Finish(&key_array);
  if (st.ok()) st = floats ? reals.Finish(&value_array) : ints.Finish(&value_array);
  if (st.ok()) st = numbers.Finish(&number_array);
  if (!st.ok()) return invalid_data("{}", st.ToString());

  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  // Columns share the finished arrays, so naming k twice adds the same array twice. An unaliased
  // column takes its name without quotes, an aliased one takes its alias.
  for (const auto& c : s.columns) {
    std::string name;
    std::shared_ptr<arrow::Array> array;
    if (c.as<C::WindowFunction>()) {
      name = output;
      array = number_array;
    } else if (const auto* col = c.as<C::Column>()) {
      name = *plain_name(col->name);
      array = name == *key ? key_array : value_array;
    } else {
      const auto* a = c.as<C::ColumnAlias>();
      array = *plain_name(a->column) == *key ? key_array : value_array;
      name = a->alias;
    }
    fields.push_back(arrow::field(name, array->type(), true));
    columns.push_back(array);
  }
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(g.size()), columns);
  // A scan without groups still returns the schema, so the caller sees the column names and types.
  if (batch->num_rows() == 0) return RouteAnswer::finished(ExecutionResult::empty(batch->schema()));
  return RouteAnswer::finished(ExecutionResult::of_batch(std::move(batch)));
}

}  // namespace zarn::query

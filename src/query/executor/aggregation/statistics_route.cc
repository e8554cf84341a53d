/*
 * Builds the single result row of a list of aggregate calls from recorded column statistics.
 * statistics_groups_batch fetches the statistics once, then asks answer() about each call, which
 * gives back nothing to decline, an error, or a one-element array. One declined call gives up the
 * whole row, so the caller gets a full answer or none.
 */
#include "query/executor/aggregation/statistics_route.h"

#include <arrow/api.h>

#include <cmath>

#include "query/executor/core/table_names.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

// Doubles hold every integer below 2^53 exactly: so do the sums of such
// columns while count × the largest magnitude stays below it.
bool exact_in_double(const storage::ColumnStatsEntry& e) {
  // Bounds every partial sum as well: 1,000 rows of magnitude up to 5,000,000 reach at most
  // 5,000,000,000 and pass, while 1,000,000 rows of magnitude 10,000,000,000 could reach 10^16,
  // above the limit of about 9.007 × 10^15, and are declined.
  const long double largest = std::max(std::fabs(e.min), std::fabs(e.max));
  return static_cast<long double>(e.count) * largest < 9007199254740992.0L;
}

template <class Builder, class T>
Result<std::shared_ptr<arrow::Array>> one_value(std::optional<T> v) {
  Builder b;
  arrow::Status st = v ? b.Append(*v) : b.AppendNull();
  std::shared_ptr<arrow::Array> out;
  // Finish runs only after a successful append, so the first Arrow failure is the one reported.
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

// One aggregate's value from the statistics; none when they cannot give it
// exactly as the general road would.
std::optional<Result<std::shared_ptr<arrow::Array>>> answer(const AggregateCall& call, storage::TableStorage& table,
                                                            const std::vector<storage::ColumnStatsEntry>& entries) {
  using Int = arrow::Int64Builder;
  using Float = arrow::DoubleBuilder;
  if (!call.arg) return one_value<Int, int64_t>(static_cast<int64_t>(table.active_row_count()));
  const auto* column = call.arg->as<sql::SqlExpr::Column>();
  if (!column) return std::nullopt;
  const std::string name(strip_table_qualifier(column->name));
  const auto type = table.has_column(name);
  if (type != storage::DataType::Int64 && type != storage::DataType::Float64) return std::nullopt;
  const storage::ColumnStatsEntry* e = nullptr;
  for (const auto& entry : entries)
    if (entry.name == name) e = &entry;
  const bool ints = type == storage::DataType::Int64;
  // A zero count is declined because SUM, AVG, MIN and MAX have no value to give there. An entry
  // whose integer flag disagrees with the column's present type is declined too, since its numbers
  // describe the other kind.
  if (!e || e->count == 0 || e->integer_valued != ints) return std::nullopt;
  // Taken before the exactness test, since a count does not depend on the stored sum or bounds.
  if (call.func == AggFunc::Count) return one_value<Int, int64_t>(static_cast<int64_t>(e->count));
  const auto n = static_cast<long double>(e->count);
  if (ints) {
    if (!exact_in_double(*e)) return std::nullopt;
    const auto sum = static_cast<int64_t>(e->sum);
    switch (call.func) {
      case AggFunc::Sum: return one_value<Int, int64_t>(sum);
      // The division runs in long double and is then narrowed: a sum of 7 over 2 values gives 3.5.
      case AggFunc::Avg: return one_value<Float, double>(static_cast<double>(static_cast<long double>(sum) / n));
      case AggFunc::Min: return one_value<Int, int64_t>(static_cast<int64_t>(e->min));
      case AggFunc::Max: return one_value<Int, int64_t>(static_cast<int64_t>(e->max));
      default: return std::nullopt;
    }
  }
  switch (call.func) {
    case AggFunc::Sum: return one_value<Float, double>(e->sum);
    case AggFunc::Avg: return one_value<Float, double>(static_cast<double>(static_cast<long double>(e->sum) / n));
    case AggFunc::Min:
    case AggFunc::Max:
      // A NaN (seen in the sum) would be the maximum on the general road.
      if (std::isnan(e->sum)) return std::nullopt;
      return one_value<Float, double>(call.func == AggFunc::Min ? e->min : e->max);
    default: return std::nullopt;
  }
}

}  // namespace

FastPath<std::shared_ptr<arrow::RecordBatch>> statistics_groups_batch(storage::TableStorage& table,
                                                                      const AggregationPlan& aggregation) {
  const auto entries = storage::current_column_stats(table);
  if (!entries) return not_applicable;
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (const auto& call : aggregation.calls.calls()) {
    auto column = answer(call, table, *entries);
    if (!column) return not_applicable;
    if (!column->ok()) return std::move(*column).error();
    fields.push_back(arrow::field(call.hidden, (*column).value()->type(), true));
    // The field above takes the array's type first, because this move empties the result.
    columns.push_back(std::move(*column).value());
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 1, std::move(columns));
}

}  // namespace zarn::query

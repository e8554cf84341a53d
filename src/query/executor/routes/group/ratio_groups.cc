/*
 * Answers a GROUP BY of one text or integer column whose aggregates are averages of a column
 * divided by a number, with COUNT(*) allowed beside them. Each aggregate call is first matched to
 * a column and divisor, and any call that does not fit makes the route decline before the file's
 * codes are read. One fold over the key's group codes then yields sums and row counts indexed by
 * code. These become one output array per call, in the plan's call order and all in the same slot
 * order as the keys, which the shared finishing step needs.
 */
#include "query/executor/routes/group/ratio_groups.h"

#include <arrow/api.h>

#include "kernels/group_kernels.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/table_names.h"
#include "query/executor/routes/group/coded_key_groups.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;
using sql::SqlExpr;

struct Ratio {
  std::string column;
  data::Value divisor;  // Int64 or Float64
};

// AVG(c / n) of an Int64 or Float64 column c and a number literal n; none
// for any other call.
std::optional<Ratio> ratio_of(const BoundSelect& bound, const AggregateCall& call) {
  if (call.func != AggFunc::Avg || call.distinct || !call.arg) return std::nullopt;
  const auto* div = sql::without_parens(*call.arg).as<SqlExpr::BinaryOp>();
  if (!div || div->op != sql::BinaryOperator::Div) return std::nullopt;
  const auto* column = sql::without_parens(*div->left).as<SqlExpr::Column>();
  const auto* literal = sql::without_parens(*div->right).as<SqlExpr::Literal>();
  if (!column || !literal) return std::nullopt;
  Ratio r{bare_name(column->name), literal->value};
  const auto type = bound.column(r.column).type;
  if (type != storage::DataType::Int64 && type != storage::DataType::Float64) return std::nullopt;
  if (r.divisor.kind() == data::ValueKind::Int64) {
    // Division by 0 has no integer result, and the smallest Int64 divided by -1 does not fit in 64
    // bits.
    if (r.divisor.as_int64() == 0 || r.divisor.as_int64() == -1) return std::nullopt;
  } else if (r.divisor.kind() == data::ValueKind::Float64) {
    // Negative zero compares equal to 0.0, so it is turned down here too.
    if (r.divisor.as_float64() == 0.0) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return r;
}

// The averages per group, in slot order, as the general road divides the
// sum by the count.
Result<ArrayPtr> averages(const CodedKey& key, const storage::RatioSums& sums) {
  arrow::DoubleBuilder b;
  arrow::Status st;
  for (uint64_t s : key.slots) {
    // A group without a single non-NULL quotient averages to NULL, which also keeps the division
    // below from dividing by zero.
    if (sums.present[s] == 0) {
      st &= b.AppendNull();
      continue;
    }
    // The integer sum is widened before dividing, or the average would be truncated: 3 and 4 over
    // 2 give quotients 1 and 2, sum 3, average 1.5.
    const long double sum = sums.integer_quotients ? static_cast<long double>(sums.int_sums[s]) : sums.float_sums[s];
    st &= b.Append(static_cast<double>(sum / sums.present[s]));
  }
  ArrayPtr out;
  st &= b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

}  // namespace

FastPath<RouteAnswer> ratio_group_by(RouteInput& in) {
  const sql::SelectStatement& stmt = in.stmt;
  if (!one_plain_group_key(stmt)) return not_applicable;
  storage::TableStorage& table = in.table;
  const std::string key_name = bare_name(stmt.group_by[0]);
  const auto key_type = in.bound.column(key_name).type;
  if (key_type != storage::DataType::String && key_type != storage::DataType::Int64) return not_applicable;
  auto aggregation = plan_aggregation(stmt);
  if (!aggregation.ok()) return not_applicable;
  const AggregationPlan& plan = aggregation.value();
  // One entry per call, in plan order; an empty one stands for COUNT(*), so a call that ratio_of
  // rejects must return at once.
  std::vector<std::optional<Ratio>> ratios;
  bool any = false;
  for (const AggregateCall& call : plan.calls.calls()) {
    if (!call.arg && call.func == AggFunc::Count && !call.counts_nothing) {
      ratios.emplace_back();
      continue;
    }
    ratios.push_back(ratio_of(in.bound, call));
    if (!ratios.back()) return not_applicable;
    any = true;
  }
  if (!any || !reads_key_and_calls(stmt, plan, key_name)) return not_applicable;

  const auto kind = key_type == storage::DataType::String ? storage::GroupKeyKind::Text : storage::GroupKeyKind::Integer;
  FastPath<std::shared_ptr<const storage::GroupCodes>> codes = file_codes(table, key_name, kind);
  if (!codes.ok()) return std::move(codes).without_value<RouteAnswer>();
  // Every ratio folded in one walk of the codes, which counts each code's
  // rows too (a pass of their own cost a tenth of the fold).
  std::vector<storage::RatioColumn> columns;
  for (const auto& r : ratios) {
    if (!r) continue;
    storage::RatioDivisor divisor;
    divisor.integer = r->divisor.kind() == data::ValueKind::Int64;
    if (divisor.integer) divisor.int_value = r->divisor.as_int64();
    else divisor.float_value = r->divisor.as_float64();
    columns.push_back({r->column, divisor});
  }
  FastPath<storage::RatioFold> folded =
      storage::fold_ratio_groups(table.file_object(), *codes.value(), code_count(*codes.value()), columns);
  if (!folded.ok()) return std::move(folded).without_value<RouteAnswer>();
  const std::vector<storage::RatioSums>& sums = folded.value().sums;
  // Takes over the codes, so it has to follow the fold, which still reads them and supplies the
  // counts.
  const CodedKey key = counted_key(std::move(codes).value(), kind, folded.value().counts);
  std::vector<ArrayPtr> outputs;
  // Steps through the sums, which skip COUNT(*): for COUNT(*), AVG(a / 2), AVG(b / 4) the third
  // output comes from sums[1].
  size_t next = 0;
  for (const auto& r : ratios) {
    if (!r) {
      ZARN_ASSIGN_OR_RETURN(ArrayPtr counts, counts_in_slot_order(key.rows_per_code, key.slots));
      outputs.push_back(std::move(counts));
      continue;
    }
    ZARN_ASSIGN_OR_RETURN(ArrayPtr avg, averages(key, sums[next++]));
    outputs.push_back(std::move(avg));
  }
  ZARN_ASSIGN_OR_RETURN(ArrayPtr keys, key_values(key));
  return finish_coded_groups(in, stmt, plan, std::move(keys), std::move(outputs));
}

}  // namespace zarn::query

#include "query/executor/routes/aggregate/mapped_aggregates.h"

#include <arrow/api.h>

#include <cmath>
#include <limits>

#include "data/like_pattern.h"
#include "kernels/fused/fused_sums.h"
#include "kernels/group_kernels.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/aggregation/statistics_route.h"
#include "query/executor/core/table_names.h"
#include "query/executor/routes/group/code_group_reads.h"
#include "query/executor/routes/prefix_filters.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query::routes {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// A CASE the fold counts: `then` for the rows its test holds for, `otherwise`
// (none: NULL) for the others.
struct Indicator {
  size_t test = 0;  // index in the request's indicators
  int64_t then = 0;
  std::optional<int64_t> otherwise;
};

// How one aggregate call is answered.
struct CallPlan {
  enum class Kind { Rows, Column, Distinct, Indicator } kind = Kind::Rows;
  size_t column = 0;  // index in the fold request's columns
  std::string name;   // Distinct
  Indicator indicator;
};

struct Plan {
  std::vector<CallPlan> calls;
  storage::FoldRequest fold;
  std::vector<storage::ScanFilter> tests;  // the CASE tests, which fold.indicators point at
  bool distinct = false;
};

// An integer literal, or one under a unary minus.
std::optional<int64_t> integer_literal(const sql::SqlExpr& e) {
  const auto v = literal_to_scan_value(e);
  if (!v || v->kind() != storage::ScanValue::Kind::Int) return std::nullopt;
  return v->as_int();
}

// CASE WHEN <test> THEN <integer> [ELSE <integer>] END.
std::optional<std::pair<storage::ScanFilter, Indicator>> indicator_of(const sql::SqlExpr& arg, RouteInput& in) {
  const auto* c = arg.as<sql::SqlExpr::Case>();
  if (!c || c->when_then.size() != 1) return std::nullopt;
  Indicator ind;
  const auto then = integer_literal(c->when_then[0].second);
  if (!then) return std::nullopt;
  ind.then = *then;
  if (c->else_expr) {
    ind.otherwise = integer_literal(**c->else_expr);
    if (!ind.otherwise) return std::nullopt;
  }
  auto test = exact_fold_filter(in.table, c->when_then[0].first, in.names);
  if (!test) return std::nullopt;
  return std::pair<storage::ScanFilter, Indicator>{std::move(*test), ind};
}

size_t fold_column(Plan& plan, const std::string& name, bool numbers, bool extremes) {
  auto& columns = plan.fold.columns;
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) {
      columns[i].numbers = columns[i].numbers || numbers;
      columns[i].extremes = columns[i].extremes || extremes;
      return i;
    }
  columns.push_back({name, numbers, extremes});
  return columns.size() - 1;
}

std::optional<Plan> plan_calls(const AggregationPlan& aggregation, RouteInput& in) {
  Plan plan;
  for (const AggregateCall& call : aggregation.calls.calls()) {
    CallPlan cp;
    if (!call.arg) {
      if (call.counts_nothing || call.func != AggFunc::Count) return std::nullopt;
      plan.calls.push_back(cp);
      continue;
    }
    if (const auto* column = call.arg->as<sql::SqlExpr::Column>()) {
      const std::string name(strip_table_qualifier(column->name));
      const auto type = in.bound.column(name).type;
      if (!type) return std::nullopt;
      using T = storage::DataType;
      // Every integer width reads as Int64 but UInt64; a Bool sums as an
      // Int64; timestamps and dates have extremes but no sum on the general
      // road.
      const bool summed = *type == T::Int64 || *type == T::UInt64 || *type == T::Float64 || *type == T::Bool;
      const bool ordered = summed || *type == T::Timestamp || *type == T::Date;
      const bool text = *type == T::String;
      if (call.distinct) {
        const bool integers = *type == T::Int64 || *type == T::UInt64 || *type == T::Timestamp || *type == T::Date ||
                              *type == T::Bool;
        if (call.func != AggFunc::Count || (!integers && !text)) return std::nullopt;
        cp.kind = CallPlan::Kind::Distinct;
        cp.name = name;
        plan.distinct = true;
      } else if (call.func == AggFunc::Count) {
        if (!ordered && !text) return std::nullopt;
        cp.kind = CallPlan::Kind::Column;
        // Over whole columns the numbers are folded too, for the statistics.
        cp.column = fold_column(plan, name, summed && !in.stmt.where_clause, !in.stmt.where_clause);
      } else {
        const bool sums = call.func == AggFunc::Sum || call.func == AggFunc::Avg;
        const bool extremes = call.func == AggFunc::Min || call.func == AggFunc::Max;
        if (!(sums && summed) && !(extremes && ordered)) return std::nullopt;
        cp.kind = CallPlan::Kind::Column;
        // Whole columns keep their extremes for the statistics.
        cp.column = fold_column(plan, name, true, !in.stmt.where_clause || extremes);
      }
      plan.calls.push_back(std::move(cp));
      continue;
    }
    if (call.distinct || (call.func != AggFunc::Sum && call.func != AggFunc::Count)) return std::nullopt;
    auto ind = indicator_of(*call.arg, in);
    if (!ind) return std::nullopt;
    cp.kind = CallPlan::Kind::Indicator;
    cp.indicator = ind->second;
    cp.indicator.test = plan.tests.size();
    plan.tests.push_back(std::move(ind->first));
    plan.calls.push_back(std::move(cp));
  }
  return plan;
}

template <class Builder, class T>
Result<ArrayPtr> one_value(std::optional<T> v) {
  Builder b;
  arrow::Status st = v ? b.Append(*v) : b.AppendNull();
  ArrayPtr out;
  if (st.ok()) st = b.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

using Int = arrow::Int64Builder;
using Float = arrow::DoubleBuilder;

// One integer cell (none: NULL) in the type the general read gives the
// column's kind.
Result<ArrayPtr> extreme_value(storage::StorageTypeCode code, std::optional<int64_t> cell) {
  switch (code) {
    case storage::type_code::kUInt64: {
      std::optional<uint64_t> v;
      if (cell) v = static_cast<uint64_t>(*cell);
      return one_value<arrow::UInt64Builder, uint64_t>(v);
    }
    case storage::type_code::kDate: {
      std::optional<int32_t> v;
      if (cell) v = static_cast<int32_t>(*cell);
      return one_value<arrow::Date32Builder, int32_t>(v);
    }
    case storage::type_code::kTimestamp: {
      arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::MICRO), arrow::default_memory_pool());
      arrow::Status st = cell ? b.Append(*cell) : b.AppendNull();
      ArrayPtr out;
      if (st.ok()) st = b.Finish(&out);
      if (!st.ok()) return invalid_data("{}", st.ToString());
      return out;
    }
    case storage::type_code::kBool: {
      std::optional<bool> v;
      if (cell) v = *cell != 0;
      return one_value<arrow::BooleanBuilder, bool>(v);
    }
    default: return one_value<Int, int64_t>(cell);
  }
}

std::optional<int64_t> as_int64(__int128 v) {
  if (v < std::numeric_limits<int64_t>::min() || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// One call's value, as the general aggregation gives it; none when it
// cannot (an integer sum beyond Int64, which the general road reports).
std::optional<Result<ArrayPtr>> value_of(const AggregateCall& call, const CallPlan& cp,
                                         const storage::FoldTotals& totals, uint64_t distinct) {
  switch (cp.kind) {
    case CallPlan::Kind::Rows: return one_value<Int, int64_t>(static_cast<int64_t>(totals.rows));
    case CallPlan::Kind::Distinct: return one_value<Int, int64_t>(static_cast<int64_t>(distinct));
    case CallPlan::Kind::Indicator: {
      const uint64_t holds = totals.indicators[cp.indicator.test];
      const uint64_t others = totals.rows - holds;
      const Indicator& ind = cp.indicator;
      if (call.func == AggFunc::Count)
        return one_value<Int, int64_t>(static_cast<int64_t>(ind.otherwise ? totals.rows : holds));
      const uint64_t counted = ind.otherwise ? totals.rows : holds;
      if (counted == 0) return one_value<Int, int64_t>(std::nullopt);
      const __int128 sum = static_cast<__int128>(ind.then) * holds +
                           (ind.otherwise ? static_cast<__int128>(*ind.otherwise) * others : 0);
      const auto exact = as_int64(sum);
      if (!exact) return std::nullopt;
      return one_value<Int, int64_t>(*exact);
    }
    case CallPlan::Kind::Column: break;
  }
  const storage::ColumnTotals& c = totals.columns[cp.column];
  if (call.func == AggFunc::Count) return one_value<Int, int64_t>(static_cast<int64_t>(c.count));
  const auto n = static_cast<long double>(c.count);
  if (c.is_float) {
    // SUM, AVG, MIN and MAX over no value are NULL.
    if (c.count == 0) return one_value<Float, double>(std::nullopt);
    switch (call.func) {
      case AggFunc::Sum: return one_value<Float, double>(c.float_sum);
      case AggFunc::Avg: return one_value<Float, double>(static_cast<double>(static_cast<long double>(c.float_sum) / n));
      case AggFunc::Min: return one_value<Float, double>(c.float_min);
      case AggFunc::Max: return one_value<Float, double>(c.float_max);
      default: return std::nullopt;
    }
  }
  if (call.func == AggFunc::Avg) {
    if (c.count == 0) return one_value<Float, double>(std::nullopt);
    return one_value<Float, double>(static_cast<double>(static_cast<long double>(c.int_sum) / n));
  }
  const bool unsigned_cells = c.code == storage::type_code::kUInt64;
  if (call.func == AggFunc::Sum) {
    // Unsigned columns sum as UInt64, the others as Int64.
    if (unsigned_cells) {
      if (c.count == 0) return one_value<arrow::UInt64Builder, uint64_t>(std::nullopt);
      if (c.int_sum < 0 || c.int_sum > static_cast<__int128>(std::numeric_limits<uint64_t>::max())) return std::nullopt;
      return one_value<arrow::UInt64Builder, uint64_t>(static_cast<uint64_t>(c.int_sum));
    }
    if (c.count == 0) return one_value<Int, int64_t>(std::nullopt);
    const auto exact = as_int64(c.int_sum);
    if (!exact) return std::nullopt;
    return one_value<Int, int64_t>(*exact);
  }
  if (call.func != AggFunc::Min && call.func != AggFunc::Max) return std::nullopt;
  // An extreme keeps the column's own type, as the general read gives it.
  std::optional<int64_t> extreme;
  if (c.count != 0) extreme = call.func == AggFunc::Min ? c.int_min : c.int_max;
  return extreme_value(c.code, extreme);
}

// The whole-column statistics of the folded numeric columns. A column whose
// sum is NaN is left out: its extremes would have to leave the NaN out.
std::vector<storage::ColumnStatsEntry> statistics_of(const storage::FoldRequest& request,
                                                    const storage::FoldTotals& totals) {
  std::vector<storage::ColumnStatsEntry> entries;
  for (size_t i = 0; i < request.columns.size(); ++i) {
    const storage::ColumnTotals& c = totals.columns[i];
    // The statistics hold numbers of the kinds that read as Int64 or Float64.
    if (!request.columns[i].numbers || c.count == 0 || !(c.is_float || storage::signed_integer_cells(c.code)))
      continue;
    if (c.is_float) {
      if (std::isnan(c.float_sum)) continue;
      entries.push_back({request.columns[i].name, c.count, c.float_sum, c.float_min, c.float_max, false});
    } else {
      entries.push_back({request.columns[i].name, c.count, static_cast<double>(c.int_sum),
                         static_cast<double>(c.int_min), static_cast<double>(c.int_max), true});
    }
  }
  return entries;
}

bool plain_statement(const sql::SelectStatement& stmt) {
  if (!stmt.joins.empty() || stmt.distinct || stmt.distinct_on || !stmt.group_by.empty()) return false;
  for (const auto& e : stmt.group_by_exprs)
    if (e) return false;
  for (const auto& c : stmt.columns) {
    if (c.as<sql::SelectColumn::WindowFunction>()) return false;
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_window(e->expr)) return false;
  }
  return statement_aggregates(stmt);
}

// Whether the select list, HAVING and ORDER BY read only the aggregates:
// the one row of hidden columns holds nothing else.
bool reads_only_aggregates(const AggregationPlan& plan) {
  std::vector<std::string> read;
  for (const auto& item : plan.items) {
    if (item.as<sql::SelectColumn::Aggregate>()) continue;
    const auto* e = item.as<sql::SelectColumn::Expression>();
    if (!e) return false;
    sql::collect_expr_columns_into(e->expr, read);
  }
  if (plan.having) sql::collect_expr_columns_into(*plan.having, read);
  for (const OrderSource& o : plan.order_sources) {
    if (o.rewritten) sql::collect_expr_columns_into(*o.rewritten, read);
    else if (!o.hidden) return false;
  }
  for (const std::string& name : read)
    if (!name.starts_with("__zarn_agg_")) return false;
  return true;
}

// A WHERE that is one text column's equality with a text, or its prefix
// test (s LIKE 'ab%'): the column and the test of its distinct values.
struct TextKeyTest {
  std::string column;
  std::string text;
  bool prefix = false;

  bool keeps(std::string_view value) const { return prefix ? value.starts_with(text) : value == text; }
};

std::optional<TextKeyTest> text_key_test(RouteInput& in) {
  const sql::SqlExpr& e = sql::without_parens(*in.stmt.where_clause);
  if (const auto* like = e.as<sql::SqlExpr::Like>()) {
    auto column = plain_text_column(in.bound, like->column);
    auto pattern = data::LikePattern::compile(like->pattern);
    if (like->negated || !column || !pattern.ok()) return std::nullopt;
    if (auto prefix = pattern.value().prefix_text(); prefix && !prefix->empty())
      return TextKeyTest{std::move(*column), std::string(*prefix), true};
    if (auto exact = pattern.value().exact_text()) return TextKeyTest{std::move(*column), std::string(*exact), false};
    return std::nullopt;
  }
  auto filter = exact_scan_filter(in.table, e, in.names);
  const auto* c = filter ? filter->as<storage::ScanFilter::Compare>() : nullptr;
  if (!c || c->op != storage::ScanOperator::Eq || c->value.kind() != storage::ScanValue::Kind::String ||
      in.bound.column(c->column).type != storage::DataType::String)
    return std::nullopt;
  return TextKeyTest{c->column, c->value.as_string(), false};
}

// The plan's totals over the rows whose key passes the test, from the key's
// group codes kept for the table as it is: the test is decided
// once per distinct value, each row picked by its code, and only the picked
// rows' cells of the value columns read. Int64 and Float64 columns only;
// float sums and extremes in row order over every picked code's rows.
FastPath<storage::FoldTotals> fold_by_codes(RouteInput& in, const Plan& plan, const TextKeyTest& test) {
  if (!plan.tests.empty() || plan.distinct) return not_applicable;
  storage::GroupCodeFoldRequest request;
  for (const storage::FoldColumnRequest& c : plan.fold.columns) {
    const auto type = in.bound.column(c.name).type;
    if (type != storage::DataType::Int64 && type != storage::DataType::Float64) return not_applicable;
    request.values.push_back(c.name);
    request.float_sums.push_back(type == storage::DataType::Float64);
  }
  // Only codes a grouping already keeps: building them costs more than the
  // fold of the file answers in.
  const std::shared_ptr<const storage::GroupCodes> codes = storage::current_file_text_codes(in.table, test.column);
  if (!codes) return not_applicable;
  const storage::GroupCodes& key = *codes;
  std::vector<uint16_t> picked;
  for (size_t v = 0; v < key.values.size(); ++v)
    if (v != key.null_code && test.keeps(key.values[v])) picked.push_back(static_cast<uint16_t>(v));
  request.first = codes;
  request.first_count = static_cast<uint32_t>(key.values.size());
  // The picked codes' rows folded as one group: float sums and extremes
  // over them in row order, as the general road adds them.
  auto fold = storage::fold_picked_codes(in.table.file_object(), request, picked, true);
  if (!fold.ok()) return std::move(fold).without_value<storage::FoldTotals>();
  storage::FoldTotals totals;
  totals.columns.resize(plan.fold.columns.size());
  totals.rows = fold.value().rows[0];
  for (size_t j = 0; j < totals.columns.size(); ++j) {
    storage::ColumnTotals& t = totals.columns[j];
    t.is_float = request.float_sums[j];
    t.code = request.float_sums[j] ? storage::type_code::kFloat64 : storage::type_code::kInt64;
    const storage::GroupTotals& g = fold.value().at(0, j);
    if (g.non_null == 0) continue;
    t.count = g.non_null;
    t.int_sum = g.int_sum;
    t.float_sum = g.float_sum;
    t.int_min = g.int_min;
    t.int_max = g.int_max;
    t.float_min = g.float_min;
    t.float_max = g.float_max;
  }
  return totals;
}

// `prefixed`: only a WHERE holding a text prefix test (see prefix_filters.h).
// `by_codes`: only a WHERE fold_by_codes answers.
FastPath<RouteAnswer> mapped_aggregate(RouteInput& in, bool distinct_route, bool prefixed = false,
                                       bool by_codes = false) {
  if (!plain_statement(in.stmt)) return not_applicable;
  auto aggregation = plan_aggregation(in.stmt);
  if (!aggregation.ok() || !reads_only_aggregates(aggregation.value())) return not_applicable;
  auto plan = plan_calls(aggregation.value(), in);
  if (!plan || plan->distinct != distinct_route) return not_applicable;
  // The fold reads the file alone, passing over the rows its deletion
  // vectors mark: nothing else may be pending.
  if (!storage::table_rows_in_file(in.table)) return not_applicable;
  // Whole columns the statistics side file answers are left to it.
  if (!distinct_route && !in.stmt.where_clause && plan->tests.empty()) {
    auto known = statistics_groups_batch(in.table, aggregation.value());
    if (known.ok()) return not_applicable;
  }
  std::optional<storage::ScanFilter> where;
  storage::FoldRequest& request = plan->fold;
  FastPath<storage::FoldTotals> totals = not_applicable;
  if (by_codes) {
    const std::optional<TextKeyTest> test = text_key_test(in);
    if (!test) return not_applicable;
    totals = fold_by_codes(in, *plan, *test);
  } else {
    if (in.stmt.where_clause) {
      where = prefixed ? filter_with_prefixes(in.bound, *in.stmt.where_clause)
                       : exact_fold_filter(in.table, *in.stmt.where_clause, in.names);
      if (!where) return not_applicable;
    }
    request.where = where ? &*where : nullptr;
    for (const storage::ScanFilter& test : plan->tests) request.indicators.push_back(&test);

    // Whole columns folded leave their statistics for the next such statement.
    std::optional<storage::FileStamp> whole_columns;
    if (!where && plan->tests.empty()) whole_columns = storage::settled_file_stamp(in.table);
    totals = storage::fold_mapped_rows(in.table.file_object(), request);
    if (totals.ok() && whole_columns)
      storage::record_column_stats(in.table, *whole_columns, statistics_of(request, totals.value()));
  }
  if (!totals.ok()) return std::move(totals).without_value<RouteAnswer>();
  const auto& calls = aggregation.value().calls.calls();
  AggregationBudget budget = AggregationBudget::from_environment();
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (size_t i = 0; i < calls.size(); ++i) {
    uint64_t distinct = 0;
    if (plan->calls[i].kind == CallPlan::Kind::Distinct) {
      auto n = storage::count_distinct_mapped(in.table.file_object(), request.where, plan->calls[i].name);
      if (!n.ok()) return std::move(n).without_value<RouteAnswer>();
      distinct = n.value();
      // Charged as the general road charges its distinct values: a statement
      // over the budget fails alike whichever road it takes.
      if (Status charged = budget.charge(distinct * kBytesPerGroup); !charged.ok()) return std::move(charged).error();
    }
    auto column = value_of(calls[i], plan->calls[i], totals.value(), distinct);
    if (!column) return not_applicable;
    if (!column->ok()) return std::move(*column).error();
    fields.push_back(arrow::field(calls[i].hidden, (*column).value()->type(), true));
    columns.push_back(std::move(*column).value());
  }
  auto row = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 1, std::move(columns));
  auto answer = finish_aggregation(std::move(row), aggregation.value(), in.stmt, in.table_path, GroupRoute::Auto,
                                   budget);
  if (!answer.ok()) return std::move(answer).error();
  return RouteAnswer::finished(std::move(answer).value());
}

// The Float64 columns an aggregate's argument multiplies: a column, or the
// product of two; none for any other argument.
std::optional<storage::FusedSumTerm> float_term(const sql::SqlExpr& arg, RouteInput& in) {
  const sql::SqlExpr& e = sql::without_parens(arg);
  storage::FusedSumTerm term;
  auto factor = [&](const sql::SqlExpr& x) {
    const auto* column = sql::without_parens(x).as<sql::SqlExpr::Column>();
    if (!column) return false;
    std::string name(strip_table_qualifier(column->name));
    if (in.bound.column(name).type != storage::DataType::Float64) return false;
    term.factors.push_back(std::move(name));
    return true;
  };
  if (const auto* b = e.as<sql::SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::Mul) {
    if (!factor(*b->left) || !factor(*b->right)) return std::nullopt;
    return term;
  }
  if (!factor(e)) return std::nullopt;
  return term;
}

}  // namespace

FastPath<RouteAnswer> fused_filtered_aggregate(RouteInput& in) {
  if (!in.stmt.where_clause || !plain_statement(in.stmt)) return not_applicable;
  auto aggregation = plan_aggregation(in.stmt);
  if (!aggregation.ok() || !reads_only_aggregates(aggregation.value())) return not_applicable;
  const auto& calls = aggregation.value().calls.calls();
  // Per call its term (none: COUNT(*)).
  std::vector<std::optional<size_t>> term_of;
  std::vector<storage::FusedSumTerm> terms;
  for (const AggregateCall& call : calls) {
    if (call.distinct) return not_applicable;
    if (!call.arg) {
      if (call.counts_nothing || call.func != AggFunc::Count) return not_applicable;
      term_of.emplace_back();
      continue;
    }
    if (call.func != AggFunc::Sum && call.func != AggFunc::Avg && call.func != AggFunc::Count) return not_applicable;
    auto term = float_term(*call.arg, in);
    if (!term) return not_applicable;
    term_of.emplace_back(terms.size());
    terms.push_back(std::move(*term));
  }
  // The kernel reads the file alone, passing over the rows its deletion
  // vectors mark: nothing else may be pending.
  if (!storage::table_rows_in_file(in.table)) return not_applicable;
  const std::optional<storage::FusedWhere> where = code_groups::fused_where(in.bound, *in.stmt.where_clause);
  if (!where) return not_applicable;
  FastPath<storage::FusedSums> sums = storage::fused_filtered_sums(in.table.file_object(), *where, terms);
  if (!sums.ok()) return std::move(sums).without_value<RouteAnswer>();
  const storage::FusedSums& s = sums.value();
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (size_t i = 0; i < calls.size(); ++i) {
    Result<ArrayPtr> column = invalid_data("no value");
    if (!term_of[i]) {
      column = one_value<Int, int64_t>(static_cast<int64_t>(s.rows));
    } else {
      const size_t k = *term_of[i];
      const uint64_t n = s.counts[k];
      if (calls[i].func == AggFunc::Count) column = one_value<Int, int64_t>(static_cast<int64_t>(n));
      else if (n == 0) column = one_value<Float, double>(std::nullopt);  // SUM and AVG of no value: NULL
      else if (calls[i].func == AggFunc::Sum) column = one_value<Float, double>(s.sums[k]);
      else column = one_value<Float, double>(static_cast<double>(static_cast<long double>(s.sums[k]) / n));
    }
    if (!column.ok()) return std::move(column).error();
    fields.push_back(arrow::field(calls[i].hidden, column.value()->type(), true));
    columns.push_back(std::move(column).value());
  }
  AggregationBudget budget = AggregationBudget::from_environment();
  auto row = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), 1, std::move(columns));
  auto answer = finish_aggregation(std::move(row), aggregation.value(), in.stmt, in.table_path, GroupRoute::Auto,
                                   budget);
  if (!answer.ok()) return std::move(answer).error();
  return RouteAnswer::finished(std::move(answer).value());
}

FastPath<RouteAnswer> filtered_aggregate_scan(RouteInput& in) { return mapped_aggregate(in, false); }

FastPath<RouteAnswer> count_distinct_scan(RouteInput& in) { return mapped_aggregate(in, true); }

FastPath<RouteAnswer> filtered_string_agg(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  return mapped_aggregate(in, false, true);
}

FastPath<RouteAnswer> code_filtered_aggregate(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  return mapped_aggregate(in, false, false, true);
}

}  // namespace zarn::query::routes

/*
 * Answers simple reads of one table, a window of rows or a column compared with one constant, by
 * direct storage reads where it can and by a built SELECT otherwise. A numeric comparison is first
 * normalised to the column's kind, then turned into a closed interval of doubles for the storage
 * range read; if no interval fits or storage declines, the same comparison goes to the executor as
 * a WHERE clause. Results have three outcomes: a batch, an error from a storage read, or an empty
 * value meaning the request was declined. A failed SELECT also counts as declined, so its error
 * text does not reach the caller.
 */
#include "query/session/condition_reads.h"

#include <arrow/record_batch.h>

#include <cmath>
#include <limits>

#include "query/executor/core/context.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/merged_reads.h"
#include "storage/api/range_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using storage::DataType;

// Integers up to 2^53 in magnitude are doubles exactly.
constexpr double kExactDouble = 9007199254740992.0;

bool exact_as_double(double bound) { return std::isinf(bound) || std::fabs(bound) <= kExactDouble; }

// Both ends are inclusive, and an end left at its default does not restrict that side, so x >= 5
// is {5, +inf}.
struct Bounds {
  double lo = -std::numeric_limits<double>::infinity();
  double hi = std::numeric_limits<double>::infinity();
};

// With lo above hi no value can satisfy both ends. It stands for comparisons that no 64-bit
// integer meets, such as x < INT64_MIN.
constexpr Bounds kNoRows{1.0, 0.0};

// The closed interval of an integer column's values for which the comparison
// holds, when both ends are doubles exactly; none otherwise (the caller then
// lets the executor compare).
std::optional<Bounds> integer_bounds(const NumericComparison& c) {
  using Op = sql::BinaryOperator;
  Bounds b;
  if (const int64_t* v = std::get_if<int64_t>(&c.number)) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    switch (c.op) {
      case Op::Eq: b.lo = b.hi = double(*v); break;
      // Over integers x < 10 is the closed x <= 9. The minimum is handled first because
      // subtracting 1 from it would overflow; Gt mirrors this at the maximum.
      case Op::Lt: if (*v == kMin) return kNoRows; b.hi = double(*v - 1); break;
      case Op::Le: b.hi = double(*v); break;
      case Op::Gt: if (*v == kMax) return kNoRows; b.lo = double(*v + 1); break;
      case Op::Ge: b.lo = double(*v); break;
      default: return std::nullopt;
    }
    // The conversions above are exact only within the doubles' integers.
    const int64_t limit = int64_t(kExactDouble);
    // The range stops one short of 2^53 on each side because Lt and Gt move the bound by one: x >
    // 2^53-1 gives lo = 2^53, still exact. Beyond that, 2^53+1 would round to 2^53 and the
    // interval would admit a wrong row.
    const bool fits = (*v >= -limit + 1 && *v <= limit - 1);
    if (!fits) return std::nullopt;
    return b;
  }
  return std::nullopt;  // integer columns compare with integers only
}

// The same for a float64 column: strict comparisons step to the next double.
std::optional<Bounds> float_bounds(const NumericComparison& c) {
  using Op = sql::BinaryOperator;
  double f = 0;
  if (const int64_t* v = std::get_if<int64_t>(&c.number)) {
    f = double(*v);
    // The round trip catches integers that rounding brings back into range: 2^53+1 becomes 2^53 as
    // a double, passes the magnitude test, but converts back to a different integer.
    if (!exact_as_double(f) || int64_t(f) != *v) return std::nullopt;
  } else {
    f = std::get<double>(c.number);
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Bounds b;
  switch (c.op) {
    case Op::Eq: b.lo = b.hi = f; break;
    // The interval is closed, so x < 1.5 ends at the largest double below 1.5, and no double lies
    // between the two. This relies on f being finite, which usable_comparison ensures for float
    // constants.
    case Op::Lt: b.hi = std::nextafter(f, -kInf); break;
    case Op::Le: b.hi = f; break;
    case Op::Gt: b.lo = std::nextafter(f, kInf); break;
    case Op::Ge: b.lo = f; break;
    default: return std::nullopt;
  }
  return b;
}

// Builds "column op literal" with the column on the left, so the operator is used as given. The
// literal keeps the kind the number holds, which matters because the executor treats integer and
// float constants differently over integer columns.
sql::SqlExpr comparison_expr(const std::string& column, const NumericComparison& c) {
  data::Value literal = std::holds_alternative<int64_t>(c.number) ? data::Value::int64(std::get<int64_t>(c.number))
                                                                   : data::Value::float64(std::get<double>(c.number));
  return sql::SqlExpr(sql::SqlExpr::BinaryOp{sql::SqlExpr::Ptr(sql::SqlExpr(sql::SqlExpr::Column{column})), c.op,
                                             sql::SqlExpr::Ptr(sql::SqlExpr(sql::SqlExpr::Literal{literal}))});
}

}  // namespace

// Runs the statement and converts its result to one batch, turning a failure of either step into
// an empty value. The guard stays in scope until the function returns, so the context covers the
// conversion as well as the execution.
std::optional<BatchPtr> run_select(const ExecutionContext& ctx, sql::SelectStatement stmt, const fs::path& path) {
  auto guard = enter_execution_context(ctx);
  auto result = execute_select(std::move(stmt), path, ctx.base_dir, ctx.default_table_path);
  if (!result.ok()) return std::nullopt;
  auto batch = execution_result_to_batch(std::move(result).value());
  if (!batch.ok()) return std::nullopt;
  return std::move(batch).value();
}

namespace {

// Sets only the table; callers must add the output columns and the WHERE clause before running it.
sql::SelectStatement select_from(const std::string& name) {
  sql::SelectStatement stmt;
  stmt.from = sql::FromItem(sql::FromItem::Table{name, std::nullopt});
  return stmt;
}

// The comparison as the executor takes it for a column of this kind: an
// integer column compares with integers only (a float with a fraction, or
// beyond the 64-bit integers, is an error there), so an integral float is
// its integer; none when the SELECT would fail or the number is not finite.
std::optional<NumericComparison> usable_comparison(DataType kind, NumericComparison c) {
  // Integers pass unchanged. Over an integer column 5.0 becomes 5 and can then get bounds, while
  // 5.5 stays a float, for which integer_bounds gives none. The upper limit is strict because 2^63
  // does not fit int64_t and casting it would be undefined.
  const double* f = std::get_if<double>(&c.number);
  if (!f) return c;
  if (!std::isfinite(*f)) return std::nullopt;
  if (!storage::is_int64_range_type(kind)) return c;
  // An integral f in [-2^63, 2^63) is that integer; any other stays a float
  // (the SELECT compares it as a number).
  if (std::floor(*f) == *f && *f >= -9223372036854775808.0 && *f < 9223372036854775808.0)
    c.number = static_cast<int64_t>(*f);
  return c;
}

// The column kind a numeric comparison reads; none for any other column.
std::optional<DataType> numeric_column(const storage::TableStorage& table, const std::string& column) {
  std::optional<DataType> kind = table.has_column(column);
  if (!kind || !(storage::is_int64_range_type(*kind) || storage::is_float_type(*kind))) return std::nullopt;
  return kind;
}

}  // namespace

// True when every output column reads as a plain value; without a projection that means the whole
// schema. The direct storage reads depend on it, and a false answer sends the request elsewhere or
// declines it.
bool plain_output(const storage::TableStorage& table, const Projection& projection) {
  if (projection) {
    for (const std::string& c : *projection)
      if (!reads_as_plain_value(table, c)) return false;
    return true;
  }
  for (const auto& [name, type] : table.column_schema())
    if (!reads_as_plain_value(table, name)) return false;
  return true;
}

// Gives null when projecting fails or the column count differs from the projection's, so a batch
// lacking a requested column is not passed on. Callers must test for null.
BatchPtr in_projection_order(BatchPtr batch, const Projection& projection) {
  if (!projection) return batch;
  Result<BatchPtr> ordered = storage::project_batch_columns(std::move(batch), projection);
  if (!ordered.ok() || (*ordered)->num_columns() != static_cast<int>(projection->size())) return nullptr;
  return std::move(ordered).value();
}

// Accepts a non-empty list of distinct columns that the table has, with "_id" allowed without a
// schema lookup. The inner loop compares each name with the earlier ones, so {a, b, a} is refused
// at the third.
bool projection_fits(const storage::TableStorage& table, const std::vector<std::string>& columns) {
  if (columns.empty()) return false;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] != "_id" && !table.has_column(columns[i])) return false;
    for (size_t j = 0; j < i; ++j)
      if (columns[j] == columns[i]) return false;
  }
  return true;
}

FastPath<BatchPtr> settled_window(storage::TableStorage& table, uint64_t offset, uint64_t limit) {
  if (!plain_output(table, std::nullopt) || !storage::table_rows_in_file(table)) return not_applicable;
  const std::optional<std::vector<uint64_t>> positions = storage::live_row_positions(table, offset, limit);
  // An empty window is declined too, not returned as an empty batch, so an offset past the last
  // live row is left to the caller.
  if (!positions || positions->empty()) return not_applicable;
  Result<BatchPtr> read = storage::read_projected_to_arrow(table, *positions, std::nullopt);
  if (!read.ok()) return std::move(read).error();
  return std::move(read).value();
}

// Only operators that describe a single interval are recognised; any other text, "<>" included,
// gives none.
std::optional<sql::BinaryOperator> comparison_operator(std::string_view text) {
  using Op = sql::BinaryOperator;
  if (text == "=") return Op::Eq;
  if (text == "<") return Op::Lt;
  if (text == "<=") return Op::Le;
  if (text == ">") return Op::Gt;
  if (text == ">=") return Op::Ge;
  return std::nullopt;
}

Result<std::optional<BatchPtr>> string_eq_rows(storage::TableStorage& table, const Projection& projection,
                                               const std::string& column, const std::string& value, uint64_t limit,
                                               uint64_t offset) {
  // A missing column has no kind and so also differs from String, which makes this one test cover
  // both cases.
  if (table.has_column(column) != DataType::String) return std::optional<BatchPtr>();
  if (projection && !projection_fits(table, *projection)) return std::optional<BatchPtr>();
  if (!plain_output(table, projection)) return std::optional<BatchPtr>();
  Result<BatchPtr> read = storage::read_string_filter(table, projection, column, value, limit, offset);
  // Once the checks have passed, a failed read is reported as an error, unlike the declined cases
  // above.
  if (!read.ok()) return std::move(read).error();
  BatchPtr batch = in_projection_order(std::move(read).value(), projection);
  if (!batch) return std::optional<BatchPtr>();
  return std::optional<BatchPtr>(std::move(batch));
}

// Tries the storage range read first and falls back to a SELECT with the same projection,
// comparison, limit and offset. A projection that is empty, repeats a column or names an unknown
// one is declined before either.
Result<std::optional<BatchPtr>> numeric_comparison_rows(const ExecutionContext& ctx, storage::TableStorage& table,
                                                        const fs::path& path, const std::string& name,
                                                        const Projection& projection, const std::string& column,
                                                        const NumericComparison& comparison, uint64_t limit,
                                                        uint64_t offset) {
  std::optional<DataType> kind = numeric_column(table, column);
  if (!kind) return std::optional<BatchPtr>();
  std::optional<NumericComparison> usable = usable_comparison(*kind, comparison);
  if (!usable) return std::optional<BatchPtr>();
  if (projection && !projection_fits(table, *projection)) return std::optional<BatchPtr>();
  std::optional<Bounds> bounds;
  // Bounds stay empty for output that is not plain, for float kinds other than Float64 and for
  // constants without exact ends; each of these goes to the SELECT.
  if (!plain_output(table, projection)) {
    // Left to the executor below.
  } else if (storage::is_int64_range_type(*kind)) {
    bounds = integer_bounds(*usable);
  } else if (*kind == DataType::Float64) {
    bounds = float_bounds(*usable);
  }
  if (bounds) {
    FastPath<BatchPtr> read =
        storage::read_range_filter(table, projection, column, limit, offset, bounds->lo, bounds->hi);
    // Not applicable means storage declined, and control falls through to the SELECT. An error
    // from an applicable read is returned without a second attempt.
    if (read.applicable()) {
      if (!read.ok()) return std::move(read).error();
      return std::optional<BatchPtr>(std::move(read).value());
    }
  }
  sql::SelectStatement stmt = select_from(name);
  if (projection) {
    for (const std::string& c : *projection) stmt.columns.emplace_back(sql::SelectColumn::Column{c});
  } else {
    stmt.columns.emplace_back(sql::SelectColumn::All{});
  }
  // Uses the normalised number, so 5.0 against an integer column reaches the executor as the
  // integer 5.
  stmt.where_clause = comparison_expr(column, *usable);
  stmt.limit = limit;
  if (offset) stmt.offset = offset;
  return run_select(ctx, std::move(stmt), path);
}

// Always goes through the executor; the checks only decide whether to try. One unsuitable item
// declines the whole list, so a caller never gets part of its aggregates.
Result<std::optional<BatchPtr>> numeric_comparison_aggregates(const ExecutionContext& ctx,
                                                              storage::TableStorage& table,
                                                              const fs::path& path, const std::string& name,
                                                              const std::vector<sql::SelectColumn>& items,
                                                              const std::string& column,
                                                              const NumericComparison& comparison) {
  std::optional<DataType> kind = numeric_column(table, column);
  if (items.empty() || !kind) return std::optional<BatchPtr>();
  std::optional<NumericComparison> usable = usable_comparison(*kind, comparison);
  if (!usable) return std::optional<BatchPtr>();
  for (const sql::SelectColumn& item : items) {
    const auto* agg = item.as<sql::SelectColumn::Aggregate>();
    if (!agg || agg->distinct) return std::optional<BatchPtr>();
    // A named column must be numeric, except that COUNT takes a column of any kind as long as it
    // exists. An aggregate without a column, or over "*", passes.
    if (agg->column && *agg->column != "*" && !numeric_column(table, *agg->column) &&
        !(agg->func == sql::AggregateFunction::Count && table.has_column(*agg->column)))
      return std::optional<BatchPtr>();
  }
  sql::SelectStatement stmt = select_from(name);
  stmt.columns = items;
  stmt.where_clause = comparison_expr(column, *usable);
  return run_select(ctx, std::move(stmt), path);
}

}  // namespace zarn::query

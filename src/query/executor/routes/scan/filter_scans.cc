#include "query/executor/routes/scan/filter_scans.h"

#include <arrow/record_batch.h>

#include <algorithm>
#include <span>

#include "query/executor/core/table_names.h"
#include "query/executor/routes/count_metadata.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"
#include "storage/api/scan_kernels.h"

namespace zarn::query {

namespace {

using sql::SqlExpr;

struct LikeWhere {
  std::string column;
  std::shared_ptr<const data::LikePattern> pattern;
  bool negated = false;
};

// A condition that is one LIKE or NOT LIKE over a text column, perhaps under
// NOT.
std::optional<LikeWhere> like_condition(const RouteInput& in, const SqlExpr& condition) {
  const SqlExpr* e = &sql::without_parens(condition);
  bool negated = false;
  if (const auto* u = e->as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not) {
    negated = true;
    e = &sql::without_parens(*u->expr);
  }
  const auto* like = e->as<SqlExpr::Like>();
  if (!like) return std::nullopt;
  auto column = plain_text_column(in.bound, like->column);
  if (!column) return std::nullopt;
  auto pattern = data::LikePattern::compile(like->pattern);
  if (!pattern.ok()) return std::nullopt;
  return LikeWhere{std::move(*column), std::make_shared<const data::LikePattern>(std::move(pattern).value()),
                   negated != like->negated};
}

std::optional<LikeWhere> like_where(const RouteInput& in) { return like_condition(in, *in.stmt.where_clause); }

// The count's label when the statement is COUNT(*) with a WHERE and nothing
// that orders (an ORDER BY of a one-row aggregate is the general road's to
// judge).
std::optional<std::string> count_label(const RouteInput& in) {
  if (!in.stmt.order_by.empty()) return std::nullopt;
  return filtered_count_label(in.stmt);
}

FastPath<RouteAnswer> count_answer(const RouteInput& in, const std::string& label, FastPath<uint64_t> count) {
  if (!count.ok()) return std::move(count).without_value<RouteAnswer>();
  ZARN_ASSIGN_OR_RETURN(auto row, one_int64_row(label, static_cast<int64_t>(count.value())));
  return RouteAnswer::finished(one_row_answer(std::move(row), in.stmt));
}

// The integer bounds of a comparison or BETWEEN that the scan filter
// answers exactly over a signed integer column: the rows it keeps are those
// within [lo, hi] (an absent bound is open).
struct IntegerInterval {
  std::string column;
  std::optional<int64_t> lo, hi;
};

std::optional<IntegerInterval> integer_interval(const storage::ScanFilter& f) {
  auto integer = [](const storage::ScanValue& v) -> std::optional<int64_t> {
    if (v.kind() != storage::ScanValue::Kind::Int) return std::nullopt;
    return v.as_int();
  };
  if (const auto* r = f.as<storage::ScanFilter::Range>()) {
    if (!r->low || !r->high || !r->low->inclusive || !r->high->inclusive) return std::nullopt;
    auto lo = integer(r->low->value), hi = integer(r->high->value);
    if (!lo || !hi) return std::nullopt;
    return IntegerInterval{r->column, lo, hi};
  }
  const auto* c = f.as<storage::ScanFilter::Compare>();
  if (!c) return std::nullopt;
  auto v = integer(c->value);
  if (!v) return std::nullopt;
  // One step past a bound stays in range: the count declines bounds beyond
  // 2^53 anyway.
  constexpr int64_t kFar = int64_t(1) << 60;
  if (*v <= -kFar || *v >= kFar) return std::nullopt;
  switch (c->op) {
    case storage::ScanOperator::Eq: return IntegerInterval{c->column, *v, *v};
    case storage::ScanOperator::Lt: return IntegerInterval{c->column, std::nullopt, *v - 1};
    case storage::ScanOperator::Le: return IntegerInterval{c->column, std::nullopt, *v};
    case storage::ScanOperator::Gt: return IntegerInterval{c->column, *v + 1, std::nullopt};
    case storage::ScanOperator::Ge: return IntegerInterval{c->column, *v, std::nullopt};
    case storage::ScanOperator::NotEq: return std::nullopt;
  }
  return std::nullopt;
}

bool integer_column(const RouteInput& in, std::string_view column) {
  const auto type = in.bound.column(column).type;
  return type && (*type == storage::DataType::Int8 || *type == storage::DataType::Int16 ||
                  *type == storage::DataType::Int32 || *type == storage::DataType::Int64);
}

// Few rows are read by the ids found at their positions (only the rows'
// own groups are touched); many by position, group by group.
constexpr size_t kRowsReadById = 4096;

FastPath<std::shared_ptr<arrow::RecordBatch>> read_found_rows(storage::TableStorage& table,
                                                              std::span<const uint64_t> positions,
                                                              const storage::FilterOutput& output) {
  if (positions.empty() || positions.size() > kRowsReadById)
    return storage::read_stored_positions(table, positions, output);
  FastPath<std::shared_ptr<arrow::RecordBatch>> id_rows =
      storage::read_stored_positions(table, positions, storage::FilterOutput{{}, true});
  if (!id_rows.ok()) return id_rows;
  const std::optional<std::vector<uint64_t>> ids = storage::batch_row_ids(*id_rows.value());
  if (!ids || ids->size() != positions.size()) return not_applicable;
  auto rows = storage::take_rows_by_ids(table, *ids);
  if (!rows.ok()) return std::move(rows).error();
  // Every id names a live row of a settled table, once, in file order.
  if (storage::batch_row_ids(**rows) != ids) return not_applicable;
  return std::move(rows).value();
}

}  // namespace

FastPath<RouteAnswer> like_count(RouteInput& in) {
  const auto label = count_label(in);
  if (!label) return not_applicable;
  auto where = like_where(in);
  if (!where) return not_applicable;
  return count_answer(in, *label, storage::count_like_rows(in.table, where->column, where->pattern, where->negated));
}

// The interval a negated integer test leaves out: NOT (x <op> n), NOT (x
// BETWEEN a AND b) or x NOT BETWEEN a AND b over a signed integer column.
std::optional<IntegerInterval> negated_interval(const RouteInput& in, const SqlExpr& condition) {
  const SqlExpr& e = sql::without_parens(condition);
  std::optional<storage::ScanFilter> inner;
  if (const auto* u = e.as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not) {
    inner = exact_scan_filter(in.table, *u->expr, in.names);
  } else if (const auto* b = e.as<SqlExpr::Between>(); b && b->negated) {
    SqlExpr kept = e;
    kept.as<SqlExpr::Between>()->negated = false;
    inner = exact_scan_filter(in.table, kept, in.names);
  }
  if (!inner) return std::nullopt;
  auto interval = integer_interval(*inner);
  if (!interval || !integer_column(in, interval->column)) return std::nullopt;
  return interval;
}

// A closed range of a numeric column: the integers of a signed integer
// column's closed test (comparison or BETWEEN), or the doubles of a float
// column's BETWEEN (whose NaN lies outside whichever way NaN compares).
struct NumericRange {
  std::string column;
  bool integer = true;
  int64_t int_lo = INT64_MIN, int_hi = INT64_MAX;
  double lo = 0, hi = 0;
};

std::optional<NumericRange> float_between(const RouteInput& in, const storage::ScanFilter& f) {
  const auto* r = f.as<storage::ScanFilter::Range>();
  if (!r || !r->low || !r->high || !r->low->inclusive || !r->high->inclusive) return std::nullopt;
  if (in.bound.column(r->column).type != storage::DataType::Float64) return std::nullopt;
  auto number = [](const storage::ScanValue& v) -> std::optional<double> {
    if (v.kind() == storage::ScanValue::Kind::Float) return v.as_float();
    if (v.kind() == storage::ScanValue::Kind::Int && v.as_int() >= -(int64_t(1) << 53) &&
        v.as_int() <= (int64_t(1) << 53))
      return double(v.as_int());
    return std::nullopt;
  };
  auto lo = number(r->low->value), hi = number(r->high->value);
  if (!lo || !hi) return std::nullopt;
  return NumericRange{r->column, false, 0, 0, *lo, *hi};
}

// The range of a positive numeric condition over the table's column.
std::optional<NumericRange> numeric_range(const RouteInput& in, const SqlExpr& condition) {
  auto filter = exact_scan_filter(in.table, sql::without_parens(condition), in.names);
  if (!filter) return std::nullopt;
  if (auto interval = integer_interval(*filter); interval && integer_column(in, interval->column))
    return NumericRange{interval->column, true, interval->lo.value_or(INT64_MIN), interval->hi.value_or(INT64_MAX)};
  return float_between(in, *filter);
}

// The range a negated numeric condition leaves out: NOT (range) or
// x NOT BETWEEN a AND b.
std::optional<NumericRange> negated_range(const RouteInput& in, const SqlExpr& condition) {
  const SqlExpr& e = sql::without_parens(condition);
  if (const auto* u = e.as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not) return numeric_range(in, *u->expr);
  if (const auto* b = e.as<SqlExpr::Between>(); b && b->negated) {
    SqlExpr kept = e;
    kept.as<SqlExpr::Between>()->negated = false;
    return numeric_range(in, kept);
  }
  return std::nullopt;
}

FastPath<uint64_t> count_outside_not_like(const RouteInput& in, const NumericRange& range, const LikeWhere& like) {
  if (range.integer)
    return storage::count_outside_and_like(in.table, range.column, range.int_lo, range.int_hi, like.column,
                                           like.pattern, true);
  return storage::count_float_outside_and_like(in.table, range.column, range.lo, range.hi, like.column, like.pattern,
                                               true);
}

FastPath<RouteAnswer> not_filter_count(RouteInput& in) {
  const auto label = count_label(in);
  if (!label) return not_applicable;
  const SqlExpr& e = sql::without_parens(*in.stmt.where_clause);
  if (const auto* both = e.as<SqlExpr::BinaryOp>(); both && both->op == sql::BinaryOperator::And) {
    // x NOT BETWEEN a AND b AND s NOT LIKE 'p', in either order: the rows
    // both scans keep.
    for (const auto& [number, text] : {std::pair{&*both->left, &*both->right}, std::pair{&*both->right, &*both->left}}) {
      auto range = negated_range(in, *number);
      auto like = range ? like_condition(in, *text) : std::nullopt;
      if (!like || !like->negated) continue;
      return count_answer(in, *label, count_outside_not_like(in, *range, *like));
    }
    return not_applicable;
  }
  // NOT (x BETWEEN a AND b OR s LIKE 'p'), in either order: the same rows.
  if (const auto* u = e.as<SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not) {
    const auto* either = sql::without_parens(*u->expr).as<SqlExpr::BinaryOp>();
    if (either && either->op == sql::BinaryOperator::Or) {
      for (const auto& [number, text] :
           {std::pair{&*either->left, &*either->right}, std::pair{&*either->right, &*either->left}}) {
        auto range = numeric_range(in, *number);
        auto like = range ? like_condition(in, *text) : std::nullopt;
        if (!like || like->negated) continue;
        return count_answer(in, *label, count_outside_not_like(in, *range, *like));
      }
      return not_applicable;
    }
  }
  auto interval = negated_interval(in, e);
  if (!interval) return not_applicable;
  return count_answer(in, *label,
                      storage::count_integers_outside(in.table, interval->column, interval->lo, interval->hi));
}

FastPath<RouteAnswer> like_read(RouteInput& in) {
  if (!in.stmt.where_clause) return not_applicable;
  auto where = like_where(in);
  if (!where) return not_applicable;
  if (!in.bound.reads_plain_values()) return not_applicable;
  // The scan names live rows of the file by position, which the positional
  // read takes with the deleted rows counted: nothing else may be pending.
  if (!storage::table_rows_in_file(in.table)) return not_applicable;
  const std::optional<uint64_t> budget = scan_row_budget(in.stmt);
  FastPath<std::vector<uint64_t>> positions = few_enough_candidates(
      in.table, storage::mmap_like_scan(in.table.file_object(), where->column, where->pattern, where->negated, budget),
      budget);
  if (!positions.ok()) return std::move(positions).without_value<RouteAnswer>();
  // Only the columns the general road reads are built.
  FastPath<std::shared_ptr<arrow::RecordBatch>> rows =
      read_found_rows(in.table, positions.value(), general_read_output(in.table, in.stmt));
  if (!rows.ok()) return std::move(rows).without_value<RouteAnswer>();
  in.stmt.where_clause.reset();
  return RouteAnswer::source_batch(std::move(rows).value());
}

}  // namespace zarn::query

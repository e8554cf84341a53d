#include "query/executor/dml/row_ranges.h"

#include <algorithm>

#include "query/executor/expressions/cast.h"
#include "query/executor/expressions/predicate.h"
#include "query/executor/select/scan_pushdown.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using data::ValueKind;
using E = sql::SqlExpr;
using storage::ScanFilter;
using storage::ScanValue;

// 2^53: below it in magnitude a double holds an integer and its neighbours
// exactly; at and past it, the integer itself decides.
constexpr int64_t kExactInteger = int64_t{1} << 53;

// One comparison as closed bounds over the column's values: integers step
// past a strict bound, floats move to the next double.
bool narrow(RowRange& r, storage::ScanOperator op, const ScanValue& v, bool integer_column) {
  double x = 0;
  if (v.kind() == ScanValue::Kind::Int) {
    // 2^53 + 1 would become the double 2^53 and pick that row instead.
    if (v.as_int() >= kExactInteger || v.as_int() <= -kExactInteger) return false;
    x = double(v.as_int());
  } else if (v.kind() == ScanValue::Kind::Float && !integer_column) {
    x = v.as_float();
    if (!std::isfinite(x)) return false;
  } else {
    return false;
  }
  const double below = integer_column ? x - 1 : std::nextafter(x, -INFINITY);
  const double above = integer_column ? x + 1 : std::nextafter(x, INFINITY);
  using Op = storage::ScanOperator;
  switch (op) {
    case Op::Eq: r.lo = std::max(r.lo, x), r.hi = std::min(r.hi, x); return true;
    case Op::Lt: r.hi = std::min(r.hi, below); return true;
    case Op::Le: r.hi = std::min(r.hi, x); return true;
    case Op::Gt: r.lo = std::max(r.lo, above); return true;
    case Op::Ge: r.lo = std::max(r.lo, x); return true;
    default: return false;
  }
}

// The filter as one column's range: comparisons and BETWEEN on that column,
// joined by AND. The filter is exact (exact_scan_filter), so the range picks
// exactly the rows the evaluator keeps.
bool range_of(const ScanFilter& f, RowRange& r, const storage::TableSchema& schema) {
  if (const auto* both = f.as<ScanFilter::And>())
    return range_of(*both->left, r, schema) && range_of(*both->right, r, schema);
  std::string column;
  if (const auto* c = f.as<ScanFilter::Compare>()) column = c->column;
  else if (const auto* b = f.as<ScanFilter::Range>()) column = b->column;
  else return false;
  if (!r.column.empty() && r.column != column) return false;
  r.column = column;
  bool integer_column = true;
  if (column != "_id") {
    const auto at = schema.column_index(column);
    if (!at) return false;
    const storage::StorageTypeCode code = schema.columns[*at].second;
    // Dates and timestamps arrive compared with their days and microseconds.
    if (storage::is_float_code(code)) {
      integer_column = false;
    } else if (!storage::is_int64_code(code) || code == storage::type_code::kUInt64) {
      return false;
    }
  }
  if (const auto* c = f.as<ScanFilter::Compare>()) return narrow(r, c->op, c->value, integer_column);
  const auto* b = f.as<ScanFilter::Range>();
  using Op = storage::ScanOperator;
  if (b->low && !narrow(r, b->low->inclusive ? Op::Ge : Op::Gt, b->low->value, integer_column)) return false;
  if (b->high && !narrow(r, b->high->inclusive ? Op::Le : Op::Lt, b->high->value, integer_column)) return false;
  return true;
}

// A comparison (=, <, <=, >, >=) or BETWEEN bound of a date or timestamp
// column against a text, as closed bounds over the stored days or
// microseconds: the text read as the evaluator reads it beside such a
// column. False for a column not named exactly as the table holds it (the
// evaluator's own resolution decides then), another column kind, another
// operand, and a text that reads as no date or timestamp (the general road
// reports it).
bool calendar_bound(RowRange& r, const storage::TableSchema& schema, const std::string& column,
                    storage::ScanOperator op, const E& operand) {
  const auto at = schema.column_index(column);
  if (!at || (!r.column.empty() && r.column != column)) return false;
  const storage::StorageTypeCode code = schema.columns[*at].second;
  const auto* lit = operand.as<E::Literal>();
  if ((code != storage::type_code::kDate && code != storage::type_code::kTimestamp) || !lit ||
      lit->value.kind() != ValueKind::String)
    return false;
  const std::string& text = lit->value.as_string();
  const std::optional<int64_t> v =
      code == storage::type_code::kDate ? parse_date_to_days(text) : parse_timestamp_micros(text);
  if (!v || (code == storage::type_code::kDate && (*v < INT32_MIN || *v > INT32_MAX))) return false;
  r.column = column;
  return narrow(r, op, ScanValue::from_int(*v), true);
}

// A WHERE of such bounds on one date or timestamp column, joined by AND, as
// that column's range. The filtered reads take no such column, so the
// statement is read here.
bool calendar_range_of(const E& where, RowRange& r, const storage::TableSchema& schema) {
  using Op = storage::ScanOperator;
  if (const auto* p = where.as<E::Paren>()) return calendar_range_of(*p->expr, r, schema);
  if (const auto* bt = where.as<E::Between>())
    return !bt->negated && calendar_bound(r, schema, bt->column, Op::Ge, *bt->low) &&
           calendar_bound(r, schema, bt->column, Op::Le, *bt->high);
  const auto* b = where.as<E::BinaryOp>();
  if (!b) return false;
  if (b->op == sql::BinaryOperator::And)
    return calendar_range_of(*b->left, r, schema) && calendar_range_of(*b->right, r, schema);
  const bool column_left = b->left->is<E::Column>();
  const E& column = column_left ? *b->left : *b->right;
  const auto* named = column.as<E::Column>();
  if (!named) return false;
  std::optional<Op> op;
  switch (column_left ? b->op : mirror_comparison(b->op)) {
    case sql::BinaryOperator::Eq: op = Op::Eq; break;
    case sql::BinaryOperator::Lt: op = Op::Lt; break;
    case sql::BinaryOperator::Le: op = Op::Le; break;
    case sql::BinaryOperator::Gt: op = Op::Gt; break;
    case sql::BinaryOperator::Ge: op = Op::Ge; break;
    default: return false;
  }
  return calendar_bound(r, schema, named->name, *op, column_left ? *b->right : *b->left);
}

}  // namespace

std::optional<RowRange> where_range(const storage::TableStorage& table, const std::string& table_name,
                                    const sql::SqlExpr& where) {
  const auto filter = exact_scan_filter(table, where, {table_name});
  RowRange range;
  const auto schema = table.file_object().read_schema();
  if (filter ? !range_of(*filter, range, *schema) : !calendar_range_of(where, range, *schema)) return std::nullopt;
  return range;
}

}  // namespace zarn::query

#include "query/executor/routes/index_id_sets.h"

#include <algorithm>

#include "query/executor/core/table_names.h"
#include "query/executor/expressions/cast.h"

namespace zarn::query::routes {

namespace {

using sql::SqlExpr;
using Op = storage::IndexPredicate::Op;


// The literal of an operand: a literal, or a minus before a number.
std::optional<data::Value> literal_of(const SqlExpr& e) {
  const SqlExpr& x = sql::without_parens(e);
  if (const auto* lit = x.as<SqlExpr::Literal>()) return lit->value;
  const auto* neg = x.as<SqlExpr::UnaryOp>();
  if (!neg || neg->op != sql::UnaryOperator::Minus) return std::nullopt;
  const auto* inner = sql::without_parens(*neg->expr).as<SqlExpr::Literal>();
  if (!inner) return std::nullopt;
  const data::Value& v = inner->value;
  if (v.kind() == data::ValueKind::Int64 && v.as_int64() != INT64_MIN) return data::Value::int64(-v.as_int64());
  if (v.kind() == data::ValueKind::Float64) return data::Value::float64(-v.as_float64());
  return std::nullopt;
}

std::optional<std::string> column_of(const SqlExpr& e) {
  const auto* c = sql::without_parens(e).as<SqlExpr::Column>();
  if (!c) return std::nullopt;
  return std::string(strip_table_qualifier(c->name));
}

enum class Family : uint8_t { Integer, Text, Other };

// Float columns are left to the scans: an index tells -0.0 from 0.0 and
// orders NaN, where comparisons in SQL do neither.
Family column_family(storage::DataType t) {
  switch (t) {
    case storage::DataType::Int8: case storage::DataType::Int16: case storage::DataType::Int32: case storage::DataType::Int64:
    case storage::DataType::UInt8: case storage::DataType::UInt16: case storage::DataType::UInt32: case storage::DataType::UInt64:
      return Family::Integer;
    case storage::DataType::String: return Family::Text;
    default: return Family::Other;
  }
}

// Whether a lookup compares the literal with the column's values as the
// evaluator does: integers with integers (exactly, in the column's type;
// a float literal near 2^63 would compare through a double there), text
// with text (by bytes). NULL matches nothing in SQL, while an index keeps
// NULL keys: such conditions are looked up and checked again.
// An unsigned column refuses a negative literal with an error, which the
// general road reports.
bool comparable(Family column, bool is_unsigned, const data::Value& v) {
  if (v.is_null()) return column != Family::Other;
  switch (column) {
    case Family::Integer:
      if (v.kind() == data::ValueKind::UInt64) return v.as_uint64() <= static_cast<uint64_t>(INT64_MAX);
      if (is_unsigned && v.kind() == data::ValueKind::Int64 && v.as_int64() < 0) return false;
      return v.is_integer();
    case Family::Text: return v.kind() == data::ValueKind::String;
    default: return false;
  }
}

bool exact_for(const std::vector<data::Value>& values) {
  return std::none_of(values.begin(), values.end(), [](const data::Value& v) { return v.is_null(); });
}

Op mirrored(Op op) {
  switch (op) {
    case Op::Lt: return Op::Gt;
    case Op::Le: return Op::Ge;
    case Op::Gt: return Op::Lt;
    case Op::Ge: return Op::Le;
    default: return op;
  }
}

std::optional<Op> comparison_op(sql::BinaryOperator op) {
  switch (op) {
    case sql::BinaryOperator::Eq: return Op::Eq;
    case sql::BinaryOperator::Lt: return Op::Lt;
    case sql::BinaryOperator::Le: return Op::Le;
    case sql::BinaryOperator::Gt: return Op::Gt;
    case sql::BinaryOperator::Ge: return Op::Ge;
    default: return std::nullopt;
  }
}

// The lookup of one condition on a single-column index of its column.
FastPath<RowIds> lookup(storage::IndexManager& manager, const IndexCondition& c) {
  const bool range = c.predicate.op != Op::Eq && c.predicate.op != Op::In;
  if (!storage::has_usable_index_on_column(manager, c.column, range)) return not_applicable;
  FastPath<RowIds> ids = storage::index_range_lookup(manager, c.column, c.predicate);
  if (ids.ok()) normalise_id_list(ids.value());
  return ids;
}

}  // namespace

std::optional<IndexCondition> index_condition(const SqlExpr& leaf,
                                              const ColumnTypeOf& column_type) {
  const SqlExpr& e = sql::without_parens(leaf);
  std::optional<std::string> column;
  storage::IndexPredicate predicate;
  bool compared = false;
  if (const auto* b = e.as<SqlExpr::BinaryOp>()) {
    compared = true;
    std::optional<Op> op = comparison_op(b->op);
    if (!op) return std::nullopt;
    std::optional<data::Value> value;
    if ((column = column_of(*b->left)) && (value = literal_of(*b->right))) {
      predicate = storage::IndexPredicate::compare(*op, std::move(*value));
    } else if ((column = column_of(*b->right)) && (value = literal_of(*b->left))) {
      predicate = storage::IndexPredicate::compare(mirrored(*op), std::move(*value));
    } else {
      return std::nullopt;
    }
  } else if (const auto* in = e.as<SqlExpr::In>()) {
    if (in->negated || in->values.empty()) return std::nullopt;
    column = std::string(strip_table_qualifier(in->column));
    predicate = storage::IndexPredicate::in(in->values);
  } else if (const auto* between = e.as<SqlExpr::Between>()) {
    if (between->negated) return std::nullopt;
    std::optional<data::Value> low = literal_of(*between->low), high = literal_of(*between->high);
    if (!low || !high) return std::nullopt;
    column = std::string(strip_table_qualifier(between->column));
    predicate = storage::IndexPredicate::between(std::move(*low), std::move(*high));
  } else {
    return std::nullopt;
  }
  if (*column == "_id") return std::nullopt;
  std::optional<storage::DataType> type = column_type(*column);
  if (!type) return std::nullopt;
  // A quoted number compared with a 64-bit integer column reads as that
  // integer, as the evaluator reads it (a bound parameter arrives so); text
  // that is no integer is the general road's error.
  if (compared && *type == storage::DataType::Int64)
    for (data::Value& v : predicate.values)
      if (v.kind() == data::ValueKind::String) {
        std::optional<int64_t> n = parse_integer_text(v.as_string());
        if (!n) return std::nullopt;
        v = data::Value::int64(*n);
      }
  const Family family = column_family(*type);
  const bool is_unsigned = *type == storage::DataType::UInt8 || *type == storage::DataType::UInt16 ||
                           *type == storage::DataType::UInt32 || *type == storage::DataType::UInt64;
  for (const data::Value& v : predicate.values)
    if (!comparable(family, is_unsigned, v)) return std::nullopt;
  IndexCondition out{std::move(*column), std::move(predicate), false};
  out.exact = exact_for(out.predicate.values);
  return out;
}

void normalise_id_list(RowIds& ids) {
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

RowIds intersect_id_lists(RowIds a, RowIds b) {
  normalise_id_list(a);
  normalise_id_list(b);
  RowIds out;
  out.reserve(std::min(a.size(), b.size()));
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

FastPath<RowIds> index_id_set_for_predicate(storage::IndexManager& manager, const SqlExpr& expr,
                                            const ColumnTypeOf& column_type) {
  const SqlExpr& e = sql::without_parens(expr);
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (b && (b->op == sql::BinaryOperator::And || b->op == sql::BinaryOperator::Or)) {
    FastPath<RowIds> left = index_id_set_for_predicate(manager, *b->left, column_type);
    if (left.is_error()) return left;
    // One side without a set: an AND still narrows by the other; an OR
    // could keep any row, so nothing narrows it.
    if (!left.applicable() && b->op == sql::BinaryOperator::Or) return not_applicable;
    FastPath<RowIds> right = index_id_set_for_predicate(manager, *b->right, column_type);
    if (right.is_error()) return right;
    if (b->op == sql::BinaryOperator::Or) {
      if (!right.applicable()) return not_applicable;
      RowIds both = std::move(left).value();
      both.insert(both.end(), right.value().begin(), right.value().end());
      normalise_id_list(both);
      return both;
    }
    if (!left.applicable()) return right;
    if (!right.applicable()) return left;
    return intersect_id_lists(std::move(left).value(), std::move(right).value());
  }
  std::optional<IndexCondition> condition = index_condition(e, column_type);
  if (!condition) return not_applicable;
  return lookup(manager, *condition);
}

}  // namespace zarn::query::routes

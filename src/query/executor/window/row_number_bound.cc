/*
 * Derives from an outer WHERE the largest row number a subquery needs to produce and records it on
 * the subquery's statement. numbered_output finds the ROW_NUMBER column the bound may refer to,
 * bound_of turns each conjunct into an upper limit where it can, and with_outer_row_number_bound
 * keeps the smallest. A step that cannot prove its case yields no value, and the inner statement
 * then goes back as it came.
 */
#include "query/executor/window/row_number_bound.h"

#include <algorithm>

#include "common/ascii.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/subqueries/subqueries.h"

namespace zarn::query {

namespace {

using sql::BinaryOperator;
using sql::SqlExpr;
using C = sql::SelectColumn;

// The output name of the subquery's one unwrapped ROW_NUMBER item that no
// other item's name shadows; none otherwise.
std::optional<std::string> numbered_output(const sql::SelectStatement& s) {
  std::optional<std::string> name;
  std::vector<std::string> others;
  for (const auto& c : s.columns) {
    if (const auto* w = c.as<C::WindowFunction>()) {
      std::string out = w->alias.value_or(ascii_lower(w->name));
      // Only the first unwrapped ROW_NUMBER gives the name. A later one joins the others, so two
      // items both called rn cancel the bound.
      if (!name && iequals_ascii(w->name, "ROW_NUMBER") && !w->wrapper) name = out;
      else others.push_back(std::move(out));
    } else if (const auto* col = c.as<C::Column>()) {
      others.emplace_back(strip_table_qualifier(trim_double_quotes(col->name)));
    } else if (const auto* a = c.as<C::ColumnAlias>()) {
      others.push_back(a->alias);
    } else if (const auto* e = c.as<C::Expression>()) {
      others.push_back(e->alias.value_or("expression"));
    } else {
      return std::nullopt;  // a star or an aggregate: names not known here
    }
  }
  if (!name) return std::nullopt;
  for (const auto& o : others)
    if (iequals_ascii(o, *name)) return std::nullopt;
  return name;
}

std::optional<int64_t> integer_literal(const SqlExpr& e) {
  const auto* l = e.as<SqlExpr::Literal>();
  // UInt64 is refused because its upper half does not fit the int64_t returned here.
  if (!l || !l->value.is_integer() || l->value.kind() == data::ValueKind::UInt64) return std::nullopt;
  switch (l->value.kind()) {
    case data::ValueKind::Int8: return l->value.as_int8();
    case data::ValueKind::Int16: return l->value.as_int16();
    case data::ValueKind::Int32: return l->value.as_int32();
    case data::ValueKind::Int64: return l->value.as_int64();
    case data::ValueKind::UInt8: return l->value.as_uint8();
    case data::ValueKind::UInt16: return l->value.as_uint16();
    case data::ValueKind::UInt32: return l->value.as_uint32();
    default: return std::nullopt;
  }
}

// The largest row number a conjunct lets through: rn = k, rn <= k, rn < k
// and the same written the other way round.
std::optional<uint64_t> bound_of(const SqlExpr& e, std::string_view name) {
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b) return std::nullopt;
  BinaryOperator op = b->op;
  const SqlExpr* column = &*b->left;
  const SqlExpr* literal = &*b->right;
  if (!column->as<SqlExpr::Column>()) {
    std::swap(column, literal);
    // The literal stood on the left, so the comparison is mirrored: 3 >= rn becomes rn <= 3. Eq
    // reads the same both ways, while 3 <= rn is a lower limit and bounds nothing.
    if (op == BinaryOperator::Ge) op = BinaryOperator::Le;
    else if (op == BinaryOperator::Gt) op = BinaryOperator::Lt;
    else if (op == BinaryOperator::Le || op == BinaryOperator::Lt) return std::nullopt;
  }
  const auto* c = column->as<SqlExpr::Column>();
  const auto k = integer_literal(*literal);
  if (!c || !k || strip_table_qualifier(trim_double_quotes(c->name)) != name) return std::nullopt;
  int64_t last;
  switch (op) {
    case BinaryOperator::Eq:
    case BinaryOperator::Le: last = *k; break;
    case BinaryOperator::Lt: last = *k - 1; break;
    default: return std::nullopt;
  }
  // Clamped before the cast, or a negative limit would turn into a huge unsigned one. rn < 4 gives
  // 3, while rn = -2 gives 0, which no row number meets.
  return static_cast<uint64_t>(std::max<int64_t>(last, 0));
}

}  // namespace

sql::SelectStatement with_outer_row_number_bound(const sql::SelectStatement& outer, sql::SelectStatement inner) {
  if (!outer.where_clause || inner.limit || inner.offset || inner.distinct || inner.distinct_on ||
      statement_aggregates(inner) || !inner.joins.empty())
    return inner;
  const auto name = numbered_output(inner);
  if (!name) return inner;
  std::optional<uint64_t> bound;
  // Conjuncts must all hold, so the smallest limit wins: rn <= 5 AND rn < 3 gives 2.
  for (const SqlExpr* c : conjuncts_of(*outer.where_clause))
    if (auto b = bound_of(*c, *name)) bound = bound ? std::min(*bound, *b) : *b;
  if (!bound) return inner;
  // A limit already set on the same column is only ever tightened. The statement has room for one
  // name, so a limit on another column stays untouched.
  if (inner.window_row_number_limit && iequals_ascii(inner.window_row_number_limit->first, *name))
    bound = std::min(*bound, inner.window_row_number_limit->second);
  else if (inner.window_row_number_limit)
    return inner;
  inner.window_row_number_limit.emplace(*name, *bound);
  return inner;
}

}  // namespace zarn::query

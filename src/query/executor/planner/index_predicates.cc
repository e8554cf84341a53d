/*
 * Turns a WHERE tree into what an index can serve, and ranks composite indexes by how much of
 * their key it fixes. The tree functions split the AND chain into conjuncts and reduce a column
 * and a literal, in whichever order they were written, to one form with the column on the left;
 * both collecting predicates and testing for an indexed column build on that form. The two
 * composite pickers walk an index's columns from the first and let the later of equal candidates
 * win, so their answer depends on the order of `defs`, which ordered_indexes makes repeatable.
 */
#include "query/executor/planner/index_predicates.h"

#include <algorithm>
#include <tuple>

#include "query/sql_parser/expr_text.h"

namespace zarn::query::planner {

namespace {

using E = sql::SqlExpr;
using sql::BinaryOperator;

// Calls `visit` on each conjunct of the AND chain, left to right, without
// recursion (long chains are deep trees).
template <class F>
void for_each_conjunct(const E& e, F&& visit) {
  for (const E* c : sql::chain_operands(e, BinaryOperator::And)) visit(*c);
}

// column_comparison accepts whatever binary operator joins a column and a literal, `<>` included,
// so its callers filter the result through this test.
bool is_comparison(BinaryOperator op) {
  return op == BinaryOperator::Eq || op == BinaryOperator::Lt || op == BinaryOperator::Le ||
         op == BinaryOperator::Gt || op == BinaryOperator::Ge;
}

// A column compared with a literal, the operator written as if the column
// stood on the left.
struct ColumnComparison {
  std::string column;
  BinaryOperator op;
  // Points into the syntax tree, so it is valid only while the expression given to
  // column_comparison lives.
  const data::Value* value;
};

// Tries column-then-literal first, then the reverse with the operator mirrored: `5 < c` yields
// column c, Gt, 5. Two columns, two literals or a computed operand yield nothing.
std::optional<ColumnComparison> column_comparison(const E& e) {
  const auto* b = e.as<E::BinaryOp>();
  if (!b) return std::nullopt;
  const E& l = without_parens(*b->left);
  const E& r = without_parens(*b->right);
  if (const auto* c = l.as<E::Column>()) {
    if (const auto* lit = r.as<E::Literal>()) return ColumnComparison{std::string(sql::bare_column_name(c->name)), b->op, &lit->value};
  }
  if (const auto* c = r.as<E::Column>()) {
    if (const auto* lit = l.as<E::Literal>())
      return ColumnComparison{std::string(sql::bare_column_name(c->name)), mirrored_comparison(b->op), &lit->value};
  }
  return std::nullopt;
}

const data::Value* literal_of(const E& e) {
  const auto* lit = without_parens(e).as<E::Literal>();
  return lit ? &lit->value : nullptr;
}

}  // namespace


BinaryOperator mirrored_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Lt: return BinaryOperator::Gt;
    case BinaryOperator::Le: return BinaryOperator::Ge;
    case BinaryOperator::Gt: return BinaryOperator::Lt;
    case BinaryOperator::Ge: return BinaryOperator::Le;
    default: return op;
  }
}

void collect_index_predicates(const E& e, std::vector<ColumnPredicate>& out) {
  // A `return` in the lambda ends the work on one conjunct, not the walk. Conjuncts that do not
  // fit are left out silently, so `out` may describe a looser condition than `e`.
  for_each_conjunct(e, [&](const E& c) {
    if (auto cmp = column_comparison(c)) {
      if (cmp->column == "_id" || !is_comparison(cmp->op)) return;
      const data::Value& v = *cmp->value;
      IndexPredicate p;
      switch (cmp->op) {
        case BinaryOperator::Eq: p.v = IndexPredicate::Eq{v}; break;
        case BinaryOperator::Lt: p.v = IndexPredicate::Lt{v}; break;
        case BinaryOperator::Le: p.v = IndexPredicate::Lte{v}; break;
        case BinaryOperator::Gt: p.v = IndexPredicate::Gt{v}; break;
        default: p.v = IndexPredicate::Gte{v}; break;
      }
      out.push_back({std::move(cmp->column), std::move(p)});
      return;
    }
    if (const auto* in = c.as<E::In>()) {
      std::string column(sql::bare_column_name(in->column));
      if (in->negated || column == "_id") return;
      // An empty IN list is still recorded here, whereas predicate_hits_indexed_column does not
      // count one as a hit.
      out.push_back({std::move(column), IndexPredicate{IndexPredicate::In{in->values}}});
      return;
    }
    if (const auto* between = c.as<E::Between>()) {
      std::string column(sql::bare_column_name(between->column));
      const data::Value* low = literal_of(*between->low);
      const data::Value* high = literal_of(*between->high);
      // Both bounds must be literals, since the range copies their values. Their order is not
      // checked: a low bound above the high one is passed on as written.
      if (between->negated || column == "_id" || !low || !high) return;
      out.push_back({std::move(column), IndexPredicate{IndexPredicate::Range{*low, *high}}});
    }
  });
}

bool expr_contains_or(const E& e) {
  // An explicit stack replaces recursion, so a long chain cannot exhaust the call stack. The right
  // side is pushed first, which makes the left side the next one examined.
  std::vector<const E*> stack{&e};
  while (!stack.empty()) {
    const E& cur = without_parens(*stack.back());
    stack.pop_back();
    if (const auto* b = cur.as<E::BinaryOp>()) {
      if (b->op == BinaryOperator::Or) return true;
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
    }
  }
  return false;
}

bool predicate_hits_indexed_column(const E& e, const std::set<std::string>& indexed) {
  if (indexed.empty()) return false;
  bool hit = false;
  for_each_conjunct(e, [&](const E& c) {
    // The walk cannot be stopped from inside the visitor, so once a hit is found the remaining
    // conjuncts are skipped here; without this a later one would overwrite `hit`.
    if (hit) return;
    if (auto cmp = column_comparison(c)) {
      hit = is_comparison(cmp->op) && indexed.contains(cmp->column);
    } else if (const auto* in = c.as<E::In>()) {
      hit = !in->negated && !in->values.empty() && indexed.contains(std::string(sql::bare_column_name(in->column)));
    } else if (const auto* between = c.as<E::Between>()) {
      hit = !between->negated && literal_of(*between->low) && literal_of(*between->high) &&
            indexed.contains(std::string(sql::bare_column_name(between->column)));
    }
  });
  return hit;
}

std::vector<std::string> index_columns(const storage::IndexDef& def) { return def.column_names(); }

std::vector<const storage::IndexDef*> ordered_indexes(const storage::IndexManager& manager) {
  std::vector<const storage::IndexDef*> defs = list_table_indexes(manager);
  std::sort(defs.begin(), defs.end(), [](const storage::IndexDef* a, const storage::IndexDef* b) {
    // The name settles equal creation times, so the result does not depend on the order in which
    // the manager lists its indexes.
    return std::tie(a->created_at, a->name) < std::tie(b->created_at, b->name);
  });
  return defs;
}

std::optional<CompositePrefix> best_composite_prefix_index(const std::vector<const storage::IndexDef*>& defs,
                                                           const std::map<std::string, data::Value>& equalities) {
  std::optional<CompositePrefix> best;
  for (const storage::IndexDef* def : defs) {
    std::vector<std::string> cols = index_columns(*def);
    if (cols.size() < 2) continue;
    size_t matched = 0;
    while (matched < cols.size() && equalities.contains(cols[matched])) ++matched;
    // Matching stops at the first column without an equality: for an index on (a, b, c) and
    // equalities on a and c, `matched` is 1, because b breaks the prefix. An index whose first
    // column is free is dropped.
    if (matched == 0) continue;
    if (!best || matched >= best->matched) best = CompositePrefix{std::move(cols), matched};
  }
  return best;
}

std::optional<CompositeChoice> pick_best_composite_index(const std::vector<const storage::IndexDef*>& defs,
                                                         const std::vector<std::string>& equality_columns,
                                                         const std::vector<std::string>& range_columns) {
  auto among = [](const std::vector<std::string>& list, const std::string& c) {
    return std::find(list.begin(), list.end(), c) != list.end();
  };
  std::optional<CompositeChoice> best;
  for (const storage::IndexDef* def : defs) {
    std::vector<std::string> cols = index_columns(*def);
    if (cols.size() < 2) continue;
    // Taken before `cols` is moved into the result below.
    const size_t n = cols.size();
    size_t k = 0;
    while (k < n && among(equality_columns, cols[k])) ++k;
    // Only the column right after the equality prefix can carry the range. With (a, b, c),
    // equality on a and ranges on b and c, k is 1 and the flag stands for b alone.
    const bool range = k < n && among(range_columns, cols[k]);
    const bool qualifies = k == n || (k >= 1 && def->kind != storage::IndexKind::Hash);
    if (!qualifies) continue;
    // At equal k a later index replaces the best one unless that would lose the range flag. Going
    // through (a, b) and then (a, c) with equality on a and a range on b keeps (a, b).
    if (!best || k > best->k || (k == best->k && (range || !best->range)))
      best = CompositeChoice{std::move(cols), n, k, range};
  }
  return best;
}

std::optional<int64_t> value_as_i64(const data::Value& v) {
  using K = data::ValueKind;
  switch (v.kind()) {
    case K::Int8: return v.as_int8();
    case K::Int16: return v.as_int16();
    case K::Int32: return v.as_int32();
    case K::Int64: return v.as_int64();
    case K::UInt8: return v.as_uint8();
    case K::UInt16: return v.as_uint16();
    case K::UInt32: return v.as_uint32();
    case K::UInt64:
      // A larger value would turn negative in the cast and compare on the wrong side of everything
      // else, so it has no answer.
      if (v.as_uint64() > uint64_t(INT64_MAX)) return std::nullopt;
      return int64_t(v.as_uint64());
    case K::Timestamp: return v.as_timestamp();
    case K::Date: return v.as_date();
    default: return std::nullopt;
  }
}

}  // namespace zarn::query::planner

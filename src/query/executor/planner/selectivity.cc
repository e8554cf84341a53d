/*
 * Estimates what share of a table's rows a WHERE expression keeps, in two separate ways.
 * estimate_selectivity walks the tree with table statistics: leaves use common values, distinct
 * counts, minimum and maximum or a histogram, with fixed guesses where these are absent, and AND,
 * OR and NOT combine the shares as if conditions were independent. collect_where_features needs no
 * statistics; it multiplies fixed factors into a running product and gathers the columns compared.
 * range_selectivity answers one inequality and is also the leaf for ranges in the first walk.
 */
#include "query/executor/planner/selectivity.h"

#include <algorithm>
#include <optional>

#include "query/executor/planner/index_predicates.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query::planner {

namespace {

using E = sql::SqlExpr;
using sql::BinaryOperator;
using sql::chain_operands;

double clamp01(double x) { return x < 0 ? 0 : x > 1 ? 1 : x; }

// Statistics are keyed by bare column name, so a qualifier is removed before the lookup. Null
// means nothing is known, and callers then fall back to a fixed guess.
const ColumnStats* column_stats(const TableStats& stats, const std::string& name) {
  auto it = stats.columns.find(std::string(sql::bare_column_name(name)));
  return it == stats.columns.end() ? nullptr : &it->second;
}

std::optional<double> numeric_literal(const E& e) {
  const auto* lit = without_parens(e).as<E::Literal>();
  if (!lit) return std::nullopt;
  switch (lit->value.kind()) {
    case data::ValueKind::Int64: return double(lit->value.as_int64());
    case data::ValueKind::UInt64: return double(lit->value.as_uint64());
    case data::ValueKind::Float64: return lit->value.as_float64();
    // Other kinds, such as text or dates, have no place on the numeric scale used here, so their
    // ranges get the fixed guess.
    default: return std::nullopt;
  }
}

bool is_range(BinaryOperator op) {
  return op == BinaryOperator::Lt || op == BinaryOperator::Le || op == BinaryOperator::Gt || op == BinaryOperator::Ge;
}

double comparison_selectivity(const E::BinaryOp& b, const TableStats& stats) {
  const E& l = without_parens(*b.left);
  const E& r = without_parens(*b.right);
  const auto* lc = l.as<E::Column>();
  const auto* rc = r.as<E::Column>();
  if (b.op == BinaryOperator::Eq) {
    // Picks the column that faces a literal, on either side. Two columns or a computed operand
    // leave it null.
    const E::Column* col = lc && r.is<E::Literal>() ? lc : rc && l.is<E::Literal>() ? rc : nullptr;
    if (!col) return 0.01;
    const ColumnStats* c = column_stats(stats, col->name);
    if (!c) return 0.01;
    const data::Value& v = (lc ? r : l).as<E::Literal>()->value;
    // Common values are stored as text, so the literal is formatted the same way to be matched. A
    // value counted 50 times in 1000 rows gives 0.05; one not listed, with 200 distinct values,
    // gives 1 / 200 = 0.005.
    const std::string text = v.fmt();
    for (const auto& [value, count] : c->most_common)
      if (value == text) return std::min(double(count) / double(std::max<uint64_t>(stats.row_count, 1)), 1.0);
    if (c->ndv > 0) return std::min(1.0 / double(c->ndv), 1.0);
    return 0.01;
  }
  if (b.op == BinaryOperator::NotEq) {
    const ColumnStats* c = lc ? column_stats(stats, lc->name) : nullptr;
    // Everything but one of the distinct values: 4 of them give 0.75.
    if (c && c->ndv > 0) return 1.0 - 1.0 / double(c->ndv);
    return 0.99;
  }
  if (is_range(b.op)) {
    const E::Column* col = lc ? lc : rc;
    const E& other = lc ? r : l;
    const ColumnStats* c = col ? column_stats(stats, col->name) : nullptr;
    auto x = numeric_literal(other);
    if (!c || !x || (lc && rc)) return 0.33;
    // range_selectivity expects the column on the left, so `5 < c` is passed as c > 5.
    return range_selectivity(*c, lc ? b.op : mirrored_comparison(b.op), *x);
  }
  return 0.5;
}

double selectivity_of(const E& expr, const TableStats& stats) {
  const E& e = without_parens(expr);
  if (const auto* b = e.as<E::BinaryOp>()) {
    if (b->op == BinaryOperator::And) {
      double s = 1.0;
      // Shares multiply, so 0.5 and 0.2 leave 0.1. Walking the flattened chain keeps the recursion
      // depth from growing with the number of conjuncts.
      for (const E* part : chain_operands(e, BinaryOperator::And)) s = clamp01(s * selectivity_of(*part, stats));
      return s;
    }
    if (b->op == BinaryOperator::Or) {
      double s = 0.0;
      for (const E* part : chain_operands(e, BinaryOperator::Or)) {
        const double t = selectivity_of(*part, stats);
        // Adds the two shares and takes off the overlap counted twice: 0.5 and 0.2 give 0.7 - 0.1
        // = 0.6.
        s = std::min(s + t - s * t, 1.0);
      }
      return s;
    }
    if (b->op == BinaryOperator::Eq || b->op == BinaryOperator::NotEq || is_range(b->op))
      return comparison_selectivity(*b, stats);
    return 0.5;
  }
  if (const auto* u = e.as<E::UnaryOp>()) {
    if (u->op == sql::UnaryOperator::Not) return clamp01(1.0 - selectivity_of(*u->expr, stats));
    return 0.5;
  }
  if (e.is<E::Like>()) return 0.1;
  if (const auto* in = e.as<E::In>()) {
    const double n = double(in->values.size());
    const ColumnStats* c = column_stats(stats, in->column);
    // Each listed value is taken to hold an equal share: 3 values of 60 distinct ones give 0.05.
    // Without statistics each counts 0.01, up to 0.5 from 50 values on.
    if (c && c->ndv > 0) return std::min(n / double(c->ndv), 1.0);
    return std::min(0.01 * n, 0.5);
  }
  if (const auto* between = e.as<E::Between>()) {
    const ColumnStats* c = column_stats(stats, between->column);
    auto low = numeric_literal(*between->low);
    auto high = numeric_literal(*between->high);
    // The strict comparison of minimum and maximum also keeps `span` from being zero in the
    // divisions below.
    if (c && c->numeric_min && c->numeric_max && *c->numeric_min < *c->numeric_max && low && high) {
      const double span = *c->numeric_max - *c->numeric_min;
      // Each bound becomes a position between minimum and maximum. For a column from 0 to 100, 20
      // to 50 gives 0.5 - 0.2 = 0.3, while -50 to 50 gives 0.5, as the low end is cut at 0.
      // Reversed bounds come out negative and end as 0.
      return clamp01(clamp01((*high - *c->numeric_min) / span) - clamp01((*low - *c->numeric_min) / span));
    }
    return 0.15;
  }
  if (const auto* is_null = e.as<E::IsNull>()) {
    const ColumnStats* c = column_stats(stats, is_null->column);
    if (!c) return is_null->negated ? 0.95 : 0.05;
    // Handled apart because the share of nulls below divides by the row count.
    if (stats.row_count == 0) return is_null->negated ? 1.0 : 0.0;
    const double nulls = double(c->null_count) / double(stats.row_count);
    return is_null->negated ? clamp01(1.0 - nulls) : std::min(nulls, 1.0);
  }
  return 0.5;
}

// A column compared with a literal in either order: the column's name.
const E::Column* column_against_literal(const E::BinaryOp& b) {
  const E& l = without_parens(*b.left);
  const E& r = without_parens(*b.right);
  if (const auto* c = l.as<E::Column>(); c && r.is<E::Literal>()) return c;
  if (const auto* c = r.as<E::Column>(); c && l.is<E::Literal>()) return c;
  return nullptr;
}

void collect_features(const E& expr, WhereFeatures& f) {
  for (const E* part : chain_operands(expr, BinaryOperator::And)) {
    const E& e = *part;
    if (const auto* b = e.as<E::BinaryOp>()) {
      if (b->op == BinaryOperator::Or) {
        // A chain of ORs nests to the left: walk its spine without recursion,
        // innermost OR first, each OR doubling after both its sides.
        std::vector<const E*> rights;
        const E* leftmost = &e;
        while (const auto* o = without_parens(*leftmost).as<E::BinaryOp>()) {
          if (o->op != BinaryOperator::Or) break;
          rights.push_back(&*o->right);
          leftmost = &*o->left;
        }
        collect_features(*leftmost, f);
        // `rights` was filled from the outermost OR inward, so the reverse order visits b before c
        // in `a = 1 OR b = 2 OR c = 3`. Columns under an OR join the same lists as the others;
        // `or_seen` is the sign that a listed column may not restrict every row.
        for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
          collect_features(**it, f);
          f.or_seen = true;
          // Doubles the whole running product, including factors from conjuncts before this OR.
          // Starting from 1, `a = 1 OR b = 2` gives 0.01 * 0.01 * 2 = 0.0002.
          f.selectivity = std::min(2.0 * f.selectivity, 1.0);
        }
        continue;
      }
      const E::Column* col = column_against_literal(*b);
      if (!col) continue;
      std::string name(sql::bare_column_name(col->name));
      if (b->op == BinaryOperator::Eq) {
        if (name == "_id") f.id_equality_seen = true;
        f.equality_columns.push_back(std::move(name));
        f.selectivity *= 0.01;
      } else if (is_range(b->op)) {
        f.range_columns.push_back(std::move(name));
        f.selectivity *= 0.3;
      }
    } else if (const auto* in = e.as<E::In>()) {
      // Counts as an equality column because each listed value is one exact key; unlike `=`, an IN
      // on `_id` leaves `id_equality_seen` alone.
      f.equality_columns.emplace_back(sql::bare_column_name(in->column));
      f.selectivity *= std::min(0.01 * double(in->values.size()), 0.5);
    } else if (const auto* between = e.as<E::Between>()) {
      f.range_columns.emplace_back(sql::bare_column_name(between->column));
      f.selectivity *= 0.2;
    }
  }
}

}  // namespace

// Adds to what `features` already holds, so the caller's starting selectivity is part of the
// product.
void collect_where_features(const E& e, WhereFeatures& features) { collect_features(e, features); }

double estimate_selectivity(const E& e, const TableStats& stats) { return clamp01(selectivity_of(e, stats)); }

double range_selectivity(const ColumnStats& c, BinaryOperator op, double x) {
  if (!c.numeric_min || !c.numeric_max) return 0.33;
  const double lo = *c.numeric_min;
  const double hi = *c.numeric_max;
  // Must come before the interpolation, which divides by hi - lo.
  if (hi <= lo) {
    if (op == BinaryOperator::Lt || op == BinaryOperator::Gt) return 0.0;
    if (op == BinaryOperator::Le || op == BinaryOperator::Ge) return 1.0;
    return 0.33;
  }
  if (!is_range(op)) return 0.33;
  uint64_t total = 0;
  for (const auto& b : c.histogram) total += b.count;
  double below;
  if (c.histogram.empty() || total == 0) {
    // Without a histogram, values are taken as evenly spread: from 0 to 200, x = 50 puts 0.25
    // below.
    below = clamp01((x - lo) / (hi - lo));
  } else {
    uint64_t sum = 0;
    std::optional<double> found;
    // Relies on buckets in ascending order, as it stops at the first one ending above x. With 30
    // rows in 0 to 10 and 70 in 10 to 20, x = 15 gives (30 + 70 * 0.5) / 100 = 0.65.
    for (const auto& b : c.histogram) {
      if (x >= b.high) {
        sum += b.count;
        continue;
      }
      // When x lies in a gap before the bucket, or the bucket has no width, only the full buckets
      // count; the second test also avoids a division by zero.
      if (x <= b.low || b.high <= b.low) found = double(sum) / double(total);
      else found = (double(sum) + double(b.count) * clamp01((x - b.low) / (b.high - b.low))) / double(total);
      break;
    }
    // Nothing found means x is at or past the end of the last bucket, and the quotient is then 1.
    below = found ? *found : double(sum) / double(total);
  }
  below = clamp01(below);
  // Rows equal to x are not estimated apart, so `<` and `<=` give the same share, as do `>` and
  // `>=`.
  return op == BinaryOperator::Lt || op == BinaryOperator::Le ? below : 1.0 - below;
}

}  // namespace zarn::query::planner

/*
 * Turns a WHERE expression into a three-valued Boolean mask over one record batch and keeps the
 * rows whose mask is true. filter_batch first asks predicate_may_match whether the batch's own
 * minimum and maximum already exclude every row, and builds a mask only when they do not.
 * evaluate_predicate picks the handler for each expression form and calls itself through
 * short_circuit for AND and OR, and directly for NOT. Pruning may only err towards keeping:
 * whatever it cannot judge comes back as Unknown or MayMatch, and the mask then decides.
 */
#include "query/executor/expressions/predicate.h"

#include <cmath>
#include <limits>
#include <utility>

#include <roaring/roaring64map.hh>

#include "common/arrow_support.h"
#include "common/memory.h"
#include "query/executor/expressions/arrow_kernels.h"
#include "query/executor/expressions/comparison.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/expressions/like_regexp_in.h"

namespace zarn::query {

using sql::BinaryOperator;
using sql::SqlExpr;

namespace {

// Walks a pointer inward instead of recursing, so ((c > 5)) yields the node for c > 5. The result
// refers into the caller's expression and lives only as long as that does.
const SqlExpr& unwrap_paren(const SqlExpr& e) {
  const SqlExpr* p = &e;
  while (auto inner = p->as<SqlExpr::Paren>()) p = &*inner->expr;
  return *p;
}

// One NULL makes the answer false for either value, since a NULL row is neither. An empty array is
// all true and all false at once, so callers for whom that matters must check the length
// themselves.
bool all_equal_to(const arrow::BooleanArray& a, bool value) {
  if (has_nulls(a)) return false;
  const int64_t set = a.true_count();
  return value ? set == a.length() : set == 0;
}

// For AND the deciding value is false, for OR it is true, which is why !is_and stands for it
// throughout. An empty left side also counts as deciding, so an empty batch returns here without
// looking at the right side.
Result<BoolArrayPtr> short_circuit(const arrow::RecordBatch& batch, const SqlExpr::BinaryOp& op) {
  const bool is_and = op.op == BinaryOperator::And;
  ZARN_ASSIGN_OR_RETURN(auto left, evaluate_predicate(batch, *op.left));
  // The left side alone decides every row: the right side is not evaluated.
  if (all_equal_to(*left, !is_and)) return constant_boolean_array(batch.num_rows(), !is_and);
  // The right side counts only where the left one does not decide the row:
  // its errors elsewhere (b <> 0 AND a / b > 1) are not the statement's.
  std::vector<uint8_t> open(static_cast<size_t>(left->length()));
  // A row stays open when the left side is NULL or holds the value that leaves the outcome to the
  // right side. For AND, a left side of true, false, NULL gives 1, 0, 1; for OR it gives 0, 1, 1.
  for (int64_t r = 0; r < left->length(); ++r) open[size_t(r)] = left->IsNull(r) || left->Value(r) == is_and;
  ZARN_ASSIGN_OR_RETURN(auto right_values, evaluate_for_rows(batch, open, [&](const arrow::RecordBatch& b) -> Result<ArrayPtr> {
    ZARN_ASSIGN_OR_RETURN(auto p, evaluate_predicate(b, *op.right));
    return ArrayPtr(std::move(p));
  }));
  BoolArrayPtr right;
  if (right_values->type_id() == arrow::Type::BOOL) {
    right = std::static_pointer_cast<arrow::BooleanArray>(right_values);
  } else {
    // A result that is not Boolean is replaced by the operator's neutral value, true for AND and
    // false for OR, so the left side passes through unchanged.
    right = constant_boolean_array(left->length(), is_and);
  }
  // The plain kernels turn false AND NULL into NULL, where SQL wants FALSE. They agree with the
  // Kleene ones only when neither side has a NULL, so one NULL on either side selects the Kleene
  // form.
  const bool kleene = has_nulls(*left) || has_nulls(*right);
  std::string kernel = is_and ? (kleene ? "and_kleene" : "and") : (kleene ? "or_kleene" : "or");
  return call_bool_kernel(kernel, {left, right});
}

// Reads the column once and compares that same array with both bounds, so the test is c >= low AND
// c <= high, both ends included.
Result<BoolArrayPtr> between(const arrow::RecordBatch& batch, const SqlExpr::Between& b) {
  ZARN_ASSIGN_OR_RETURN(auto col, predicate_column(batch, b.column));
  ZARN_ASSIGN_OR_RETURN(auto ge, compare_column_with(batch, col, BinaryOperator::Ge, *b.low));
  ZARN_ASSIGN_OR_RETURN(auto le, compare_column_with(batch, col, BinaryOperator::Le, *b.high));
  // Three-valued: a bound that fails decides the test even when the other
  // bound is NULL (5 BETWEEN NULL AND 3 is FALSE).
  ZARN_ASSIGN_OR_RETURN(auto both, call_bool_kernel("and_kleene", {ge, le}));
  if (!b.negated) return both;
  // Inverting leaves NULL as NULL, so NOT BETWEEN is unknown exactly where BETWEEN is: 5 NOT
  // BETWEEN NULL AND 3 is TRUE, but 5 NOT BETWEEN NULL AND 8 stays NULL.
  return call_bool_kernel("invert", {both});
}

Result<BoolArrayPtr> is_null(const arrow::RecordBatch& batch, const SqlExpr::IsNull& e) {
  ZARN_ASSIGN_OR_RETURN(auto col, predicate_column(batch, e.column));
  std::vector<uint8_t> out(static_cast<size_t>(col->length()));
  // The inequality flips the test when negated: a NULL cell under IS NOT NULL gives true != true,
  // which is false. The answer itself is never NULL.
  for (int64_t i = 0; i < col->length(); ++i) out[size_t(i)] = col->IsNull(i) != e.negated;
  return make_bool_array(out);
}

// Tests each row's _id against the set of document ids already attached to the expression. Without
// a set no row matches, and a row whose _id is NULL is marked as not valid rather than as false.
Result<BoolArrayPtr> fts_membership(const arrow::RecordBatch& batch, const SqlExpr::FtsResolved& f) {
  auto ids = find_column(batch, "_id");
  if (!ids) return not_found("Column: _id");
  const int64_t n = ids->length();
  std::vector<uint8_t> out(static_cast<size_t>(n)), valid(static_cast<size_t>(n));
  if (ids->type_id() == arrow::Type::UINT64) {
    const auto& a = static_cast<const arrow::UInt64Array&>(*ids);
    for (int64_t i = 0; i < n; ++i) {
      valid[size_t(i)] = a.IsValid(i);
      out[size_t(i)] = a.IsValid(i) && f.doc_ids && f.doc_ids->contains(a.Value(i));
    }
  } else if (ids->type_id() == arrow::Type::INT64) {
    const auto& a = static_cast<const arrow::Int64Array&>(*ids);
    for (int64_t i = 0; i < n; ++i) {
      valid[size_t(i)] = a.IsValid(i);
      // A negative id has to be ruled out before the cast: as an unsigned number, -1 would become
      // 18446744073709551615 and be looked up as that id.
      out[size_t(i)] = a.IsValid(i) && a.Value(i) >= 0 && f.doc_ids && f.doc_ids->contains(uint64_t(a.Value(i)));
    }
  } else {
    return invalid_data("FTS requires an Int64 or UInt64 _id column");
  }
  return make_bool_array(out, &valid);
}

// A name that is not found gives null, which both pruning functions answer with Unknown, so an
// unresolved column is reported by the evaluation and not here.
const arrow::Array* exact_column(const arrow::RecordBatch& batch, const std::string& name) {
  auto c = batch.GetColumnByName(trim_quotes(name));
  return c ? c.get() : nullptr;
}

// Only a plain BETWEEN with two literal bounds is judged. With a column spanning 10 to 20, BETWEEN
// 25 AND 30 is excluded because 20 < 25, and BETWEEN 1 AND 5 because 5 < 10.
PruneVerdict between_may_match(const arrow::RecordBatch& batch, const SqlExpr::Between& b) {
  auto lo = b.low->as<SqlExpr::Literal>();
  auto hi = b.high->as<SqlExpr::Literal>();
  if (b.negated || !lo || !hi) return PruneVerdict::Unknown;
  auto col = exact_column(batch, b.column);
  if (!col) return PruneVerdict::Unknown;
  ColumnMinMax s = array_min_max(*col);
  if (!s.has_stats) return PruneVerdict::Unknown;
  // Each bound is tested on its own: the low bound against the maximum, the
  // high bound against the minimum; NaN comparisons fail and so prune.
  auto low_rules_out = [&](const data::Value& v) {
    // An Int64 bound is compared only with integer statistics. Against a Float64 column, or one
    // holding nothing but NULL, it excludes nothing.
    if (v.kind() == data::ValueKind::Int64)
      return s.int_min && s.int_max && *s.int_max < v.as_int64();
    if (v.kind() == data::ValueKind::Float64) {
      double l = v.as_float64();
      if (s.float_min && s.float_max) return !(l <= *s.float_max);
      return s.int_min && s.int_max && !(l <= double(*s.int_max));
    }
    return false;
  };
  auto high_rules_out = [&](const data::Value& v) {
    if (v.kind() == data::ValueKind::Int64)
      return s.int_min && s.int_max && v.as_int64() < *s.int_min;
    if (v.kind() == data::ValueKind::Float64) {
      double h = v.as_float64();
      if (s.float_min && s.float_max) return !(*s.float_min <= h);
      return s.int_min && s.int_max && !(double(*s.int_min) <= h);
    }
    return false;
  };
  if (low_rules_out(lo->value) || high_rules_out(hi->value)) return PruneVerdict::CannotMatch;
  return PruneVerdict::MayMatch;
}

}  // namespace

// Relies on the enumeration's order: the six comparisons must come first and Ge must be the last
// of them. An operator inserted among them would change the answer.
bool is_comparison(BinaryOperator op) { return uint8_t(op) <= uint8_t(BinaryOperator::Ge); }

// Equality and inequality read the same from both sides and are returned unchanged, as is anything
// that is not a comparison.
BinaryOperator mirror_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Lt: return BinaryOperator::Gt;
    case BinaryOperator::Le: return BinaryOperator::Ge;
    case BinaryOperator::Gt: return BinaryOperator::Lt;
    case BinaryOperator::Ge: return BinaryOperator::Le;
    default: return op;
  }
}

// The table is indexed by the enumerator's number, so its entries must keep the enumeration's
// order and cover every operator.
std::string_view operator_name(BinaryOperator op) {
  static constexpr std::string_view names[] = {"Eq", "NotEq", "Lt", "Le", "Gt", "Ge", "And",
                                               "Or", "Add", "Sub", "Mul", "Div", "Mod"};
  return names[size_t(op)];
}

namespace {

// The least and greatest of the valid values, four independent lanes so
// that no step waits on the one before (one test of the running extreme per
// value made a pass over a group's sums cost as much as the filter). A NaN
// never takes a lane's place: it loses against any number, as fmin/fmax
// make it; every value NaN leaves low above high.
template <class T, class Valid>
std::pair<T, T> lane_extremes(const T* v, int64_t n, T low, T high, Valid&& valid) {
  // The caller passes the largest possible value as low and the smallest as high, so the first
  // valid value replaces both. For 3, 9, 1, 7, 5 the lanes take the first four, the leftover 5
  // joins lane 0 (low 3, high 5), and the final merge gives 1 and 9.
  T lo[4] = {low, low, low, low}, hi[4] = {high, high, high, high};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) {
      const T x = v[i + k];
      const bool in = valid(i + k);
      // The value is read even for a NULL slot, whose content means nothing; the validity flag
      // keeps it from being chosen.
      lo[k] = in && x < lo[k] ? x : lo[k];
      hi[k] = in && x > hi[k] ? x : hi[k];
    }
  for (; i < n; ++i)
    if (valid(i)) lo[0] = v[i] < lo[0] ? v[i] : lo[0], hi[0] = v[i] > hi[0] ? v[i] : hi[0];
  for (int k = 1; k < 4; ++k) lo[0] = lo[k] < lo[0] ? lo[k] : lo[0], hi[0] = hi[k] > hi[0] ? hi[k] : hi[0];
  return {lo[0], hi[0]};
}

template <class T, class A>
std::pair<T, T> array_extremes(const A& a, T low, T high) {
  const T* v = a.raw_values();
  // Without NULLs the validity test is a constant true, so the loop does not look at the bitmap at
  // all.
  if (a.null_count() == 0) return lane_extremes<T>(v, a.length(), low, high, [](int64_t) { return true; });
  return lane_extremes<T>(v, a.length(), low, high, [&](int64_t i) { return a.IsValid(i); });
}

}  // namespace

ColumnMinMax array_min_max(const arrow::Array& array) {
  ColumnMinMax s;
  // Without a single valid value the extremes are still the starting values, so the optionals are
  // left empty while has_stats stays true. Callers must therefore check the optionals as well.
  const bool any = array.null_count() < array.length();
  if (array.type_id() == arrow::Type::INT64) {
    s.has_stats = true;
    const auto [lo, hi] = array_extremes<int64_t>(static_cast<const arrow::Int64Array&>(array),
                                                  std::numeric_limits<int64_t>::max(),
                                                  std::numeric_limits<int64_t>::min());
    if (any) s.int_min = lo, s.int_max = hi;
  } else if (array.type_id() == arrow::Type::DOUBLE) {
    s.has_stats = true;
    constexpr double inf = std::numeric_limits<double>::infinity();
    const auto [lo, hi] = array_extremes<double>(static_cast<const arrow::DoubleArray&>(array), inf, -inf);
    // Only NaN among the values: NaN both ways, as the values' fmin and fmax.
    if (any) s.float_min = lo <= hi ? lo : NAN, s.float_max = lo <= hi ? hi : NAN;
  }
  return s;
}

// Expects the column on the left of the operator. With values from 10 to 20, c = 25 and c < 10
// cannot match, while c <= 10 can because the minimum itself qualifies. NotEq is never excluded,
// nor is a literal that is neither Int64 nor Float64.
PruneVerdict comparison_may_match(const arrow::RecordBatch& batch, const std::string& column, BinaryOperator op,
                                  const data::Value& literal) {
  auto col = exact_column(batch, column);
  if (!col) return PruneVerdict::Unknown;
  ColumnMinMax s = array_min_max(*col);
  if (!s.has_stats) return PruneVerdict::Unknown;
  bool cannot = false;
  if (literal.kind() == data::ValueKind::Int64) {
    if (!s.int_min || !s.int_max) return PruneVerdict::MayMatch;
    const int64_t v = literal.as_int64(), mn = *s.int_min, mx = *s.int_max;
    switch (op) {
      case BinaryOperator::Eq: cannot = v < mn || v > mx; break;
      case BinaryOperator::Lt: cannot = mn >= v; break;
      case BinaryOperator::Le: cannot = v < mn; break;
      case BinaryOperator::Gt: cannot = v >= mx; break;
      case BinaryOperator::Ge: cannot = mx < v; break;
      default: break;
    }
  } else if (literal.kind() == data::ValueKind::Float64) {
    double mn, mx;
    if (s.float_min && s.float_max) mn = *s.float_min, mx = *s.float_max;
    else if (s.int_min && s.int_max) mn = double(*s.int_min), mx = double(*s.int_max);
    else return PruneVerdict::MayMatch;
    const double v = literal.as_float64();
    switch (op) {
      // The tests are written as negated comparisons because any comparison with NaN is false: a
      // NaN literal, or a column whose only values are NaN, then comes out as unable to match.
      // Writing v < mn instead would let NaN through.
      case BinaryOperator::Eq: cannot = !(v >= mn) || !(v <= mx); break;
      case BinaryOperator::Lt: cannot = !(mn < v); break;
      case BinaryOperator::Le: cannot = !(v >= mn); break;
      case BinaryOperator::Gt: cannot = !(v < mx); break;
      case BinaryOperator::Ge: cannot = !(v <= mx); break;
      default: break;
    }
  }
  return cannot ? PruneVerdict::CannotMatch : PruneVerdict::MayMatch;
}

PruneVerdict predicate_may_match(const arrow::RecordBatch& batch, const SqlExpr& expr) {
  const SqlExpr& e = unwrap_paren(expr);
  if (auto b = e.as<SqlExpr::Between>()) return between_may_match(batch, *b);
  auto op = e.as<SqlExpr::BinaryOp>();
  if (!op) return PruneVerdict::Unknown;
  auto lc = op->left->as<SqlExpr::Column>();
  auto rc = op->right->as<SqlExpr::Column>();
  auto ll = op->left->as<SqlExpr::Literal>();
  auto rl = op->right->as<SqlExpr::Literal>();
  if (is_comparison(op->op)) {
    if (lc && rl) return comparison_may_match(batch, lc->name, op->op, rl->value);
    // With the literal on the left the operator is turned round first: 5 < c is judged as c > 5.
    if (ll && rc) return comparison_may_match(batch, rc->name, mirror_comparison(op->op), ll->value);
  }
  // One side that cannot match is enough to exclude an AND. An OR is not examined and ends as
  // Unknown.
  if (op->op == BinaryOperator::And) {
    if (predicate_may_match(batch, *op->left) == PruneVerdict::CannotMatch ||
        predicate_may_match(batch, *op->right) == PruneVerdict::CannotMatch)
      return PruneVerdict::CannotMatch;
  }
  return PruneVerdict::Unknown;
}

// Each form has its own handler, and a form that none of them accepts ends in the unsupported
// error at the bottom. The mask has one entry per row, with NULL for unknown.
Result<std::shared_ptr<arrow::BooleanArray>> evaluate_predicate(const arrow::RecordBatch& batch,
                                                                const SqlExpr& expr) {
  const SqlExpr& e = unwrap_paren(expr);
  if (auto op = e.as<SqlExpr::BinaryOp>()) {
    if (op->op == BinaryOperator::And || op->op == BinaryOperator::Or) return short_circuit(batch, *op);
    return evaluate_comparison(batch, *op->left, op->op, *op->right);
  }
  if (auto u = e.as<SqlExpr::UnaryOp>()) {
    if (u->op == sql::UnaryOperator::Minus) return unsupported("Unsupported unary operator in predicate");
    ZARN_ASSIGN_OR_RETURN(auto inner, evaluate_predicate(batch, *u->expr));
    // NOT of an unknown row remains unknown, so such a row passes neither a condition nor its
    // negation.
    return call_bool_kernel("invert", {inner});
  }
  if (auto l = e.as<SqlExpr::Like>()) return evaluate_like(batch, l->column, l->pattern, l->negated);
  if (auto r = e.as<SqlExpr::Regexp>()) return evaluate_regexp(batch, r->column, r->pattern, r->negated);
  if (auto in = e.as<SqlExpr::In>()) return evaluate_in_list(batch, in->column, in->values, in->negated);
  if (e.is<SqlExpr::InSubquery>() || e.is<SqlExpr::ExistsSubquery>() || e.is<SqlExpr::ScalarSubquery>())
    return unsupported("Subqueries require storage path - use evaluate_predicate_with_storage");
  if (auto b = e.as<SqlExpr::Between>()) return between(batch, *b);
  if (auto n = e.as<SqlExpr::IsNull>()) return is_null(batch, *n);
  if (auto f = e.as<SqlExpr::FtsResolved>()) return fts_membership(batch, *f);
  if (e.is<SqlExpr::FtsScore>() || e.is<SqlExpr::FtsScoreResolved>())
    return invalid_data("FTS_SCORE() is numeric and cannot be used as a predicate directly");
  if (e.is<SqlExpr::Function>()) {
    ZARN_ASSIGN_OR_RETURN(auto v, evaluate_expr(batch, e));
    if (v->type_id() != arrow::Type::BOOL) return invalid_data("Predicate function must return BOOLEAN");
    return std::static_pointer_cast<arrow::BooleanArray>(v);
  }
  // A Boolean value (a bare Boolean column, TRUE, a CAST to BOOL, a CASE
  // whose branches are conditions) is its own predicate; any other value is
  // not one.
  if (e.is<SqlExpr::Column>() || e.is<SqlExpr::Literal>() || e.is<SqlExpr::Cast>() || e.is<SqlExpr::Variable>() ||
      e.is<SqlExpr::Case>()) {
    auto v = evaluate_expr(batch, e);
    if (v.ok() && (*v)->type_id() == arrow::Type::BOOL) return std::static_pointer_cast<arrow::BooleanArray>(*v);
    // A missing column keeps its own error. Other failures, and values that are not Boolean, are
    // reported as an unsupported predicate instead.
    if (!v.ok() && v.error().kind == ErrorKind::NotFound) return std::move(v).error();
  }
  return unsupported("Unsupported expression type in predicate: {}", sql::debug_text(e));
}

Result<std::shared_ptr<arrow::RecordBatch>> filter_batch(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                         const SqlExpr& where) {
  // The empty slice keeps the batch's schema. The condition is not evaluated on this path, so an
  // error it would raise for these rows does not appear.
  if (predicate_may_match(*batch, where) == PruneVerdict::CannotMatch) return batch->Slice(0, 0);
  ZARN_ASSIGN_OR_RETURN(auto mask, evaluate_predicate(*batch, where));
  // When every row passes, the same batch is handed back without copying. A single NULL in the
  // mask rules this out, because that row has to be dropped.
  if (batch->num_rows() > 0 && all_equal_to(*mask, true)) return batch;
  ZARN_TRY(ensure_arrow_compute());
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  // Arrow's default filter options drop rows whose mask is NULL, which is what WHERE requires of
  // an unknown condition.
  auto r = arrow::compute::Filter(arrow::Datum(batch), arrow::Datum(mask),
                                  arrow::compute::FilterOptions::Defaults(), &ctx);
  if (!r.ok()) return invalid_data("{}", r.status().message());
  return r->record_batch();
}

}  // namespace zarn::query

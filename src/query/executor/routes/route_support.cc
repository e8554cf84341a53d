/*
 * Reads facts off a parsed SELECT that decide how little of a table must be read: the ids its
 * WHERE allows, the rows its LIMIT needs, the columns it uses, and whether an expression can fail
 * on some row. The WHERE helpers walk the AND chain with a stack and pass over conjuncts they
 * don't recognise, so their result may admit rows the WHERE refuses. Where nothing can be proven
 * the answer is none or false. Two further helpers build a one-row result and apply OFFSET and
 * LIMIT to it.
 */
#include "query/executor/routes/route_support.h"

#include "query/sql_parser/expr_text.h"

#include <arrow/api.h>

#include <algorithm>
#include <vector>

#include "common/ascii.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/table_names.h"
#include "query/executor/window/window_functions.h"
#include "storage/api/mapped_kernels.h"
#include "storage/api/merged_reads.h"

namespace zarn::query {

namespace {

using sql::SqlExpr;



// Literals of other kinds, floats included, give none, so a condition such as `_id = 5.0` is not
// treated as an id test.
std::optional<int64_t> integer_literal(const SqlExpr& e) {
  const auto* lit = sql::without_parens(e).as<SqlExpr::Literal>();
  if (!lit) return std::nullopt;
  switch (lit->value.kind()) {
    case data::ValueKind::Int8: return lit->value.as_int8();
    case data::ValueKind::Int16: return lit->value.as_int16();
    case data::ValueKind::Int32: return lit->value.as_int32();
    case data::ValueKind::Int64: return lit->value.as_int64();
    default: return std::nullopt;
  }
}

bool is_id_column(const SqlExpr& e) {
  const auto* c = sql::without_parens(e).as<SqlExpr::Column>();
  return c && trim_double_quotes(c->name) == "_id";
}

// Accepts the literal on either side. Parentheses around the comparison itself must already be
// stripped by the caller.
std::optional<uint64_t> id_equality(const SqlExpr& e) {
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b || b->op != sql::BinaryOperator::Eq) return std::nullopt;
  std::optional<int64_t> v;
  if (is_id_column(*b->left)) v = integer_literal(*b->right);
  else if (is_id_column(*b->right)) v = integer_literal(*b->left);
  // A negative value would wrap in the unsigned cast, -1 becoming the largest id.
  if (!v || *v < 0) return std::nullopt;
  return uint64_t(*v);
}

// Narrows [lo, hi] (wide integers: a bound one past the 64-bit range still
// narrows exactly) by one `_id` comparison or BETWEEN; false when `e` is
// not one.
bool narrow_by_id_bound(const SqlExpr& e, __int128& lo, __int128& hi) {
  if (const auto* between = e.as<SqlExpr::Between>()) {
    if (between->negated || trim_double_quotes(between->column) != "_id") return false;
    const auto low = integer_literal(*between->low), high = integer_literal(*between->high);
    // Nothing has been narrowed yet, so a BETWEEN with one unusable bound leaves the interval as
    // it was.
    if (!low || !high) return false;
    lo = std::max<__int128>(lo, *low);
    hi = std::min<__int128>(hi, *high);
    return true;
  }
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b) return false;
  using Op = sql::BinaryOperator;
  Op op = b->op;
  std::optional<int64_t> v;
  if (is_id_column(*b->left)) {
    v = integer_literal(*b->right);
  } else if (is_id_column(*b->right)) {
    v = integer_literal(*b->left);
    // `5 < _id` is `_id > 5`.
    if (op == Op::Lt) op = Op::Gt;
    else if (op == Op::Le) op = Op::Ge;
    else if (op == Op::Gt) op = Op::Lt;
    else if (op == Op::Ge) op = Op::Le;
  }
  if (!v) return false;
  const __int128 x = *v;
  switch (op) {
    case Op::Eq: lo = std::max(lo, x); hi = std::min(hi, x); return true;
    // `_id < 0` sets hi to -1, which stays below lo and so marks the interval empty; in unsigned
    // 64 bits it would wrap to the largest id.
    case Op::Lt: hi = std::min(hi, x - 1); return true;
    case Op::Le: hi = std::min(hi, x); return true;
    case Op::Gt: lo = std::max(lo, x + 1); return true;
    case Op::Ge: lo = std::max(lo, x); return true;
    default: return false;
  }
}

// Integer arithmetic may overflow, division and casts may fail, and most
// functions have inputs they refuse; these have none.
constexpr std::string_view kTotalFunctions[] = {"UPPER", "LOWER", "LENGTH", "TRIM", "LTRIM", "RTRIM", "COALESCE"};

bool nonzero_divisor(const sql::SqlExpr& e) {
  const auto* lit = sql::without_parens(e).as<sql::SqlExpr::Literal>();
  if (!lit) return false;
  if (lit->value.kind() == data::ValueKind::Float64) return lit->value.as_float64() != 0.0;
  if (lit->value.kind() != data::ValueKind::Int64) return false;
  const int64_t v = lit->value.as_int64();
  return v != 0 && v != -1;  // the smallest integer over -1 overflows
}

}  // namespace

// Intersects the `_id` bounds of the AND chain: `_id > 10 AND (_id <= 20 AND x = 1)` gives 11 to
// 20. An OR is not entered, because neither of its sides binds every row. None means that no
// conjunct bounded the id.
std::optional<IdInterval> id_interval_of(const sql::SqlExpr& where) {
  __int128 lo = 0, hi = UINT64_MAX;
  bool seen = false;
  std::vector<const SqlExpr*> stack{&sql::without_parens(where)};
  while (!stack.empty()) {
    const SqlExpr& e = *stack.back();
    stack.pop_back();
    if (auto* b = e.as<SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::And) {
      stack.push_back(&sql::without_parens(*b->right));
      stack.push_back(&sql::without_parens(*b->left));
      continue;
    }
    // The call stands before `|| seen` so that it runs for each conjunct; the other way round,
    // narrowing would stop after the first bound found.
    seen = narrow_by_id_bound(e, lo, hi) || seen;
  }
  if (!seen) return std::nullopt;
  // Must come before the casts, as hi can be negative here. Contradictory bounds such as `_id > 5
  // AND _id < 3` give this empty interval, not none.
  if (lo > hi) return IdInterval{1, 0};
  return IdInterval{uint64_t(lo), uint64_t(hi)};
}

// How many rows suffice before reading can stop: LIMIT 10 OFFSET 5 needs 15. ORDER BY, aggregates
// and window items depend on the whole input and so give none.
std::optional<uint64_t> scan_row_budget(const sql::SelectStatement& s) {
  // LIMIT 0 needs no row whatever else the statement asks.
  if (s.limit && *s.limit == 0) return 0;
  if (!s.limit || !s.order_by.empty() || statement_aggregates(s) || has_window_items(s)) return std::nullopt;
  const uint64_t off = s.offset.value_or(0);
  // The sum saturates, since a wrapped one would be a small budget that cuts the result short.
  return *s.limit > UINT64_MAX - off ? UINT64_MAX : *s.limit + off;
}

std::optional<std::vector<std::string>> statement_columns(const sql::SelectStatement& stmt) {
  auto columns = sql::required_select_columns(stmt);
  if (columns) columns->push_back("_id");
  return columns;
}

// Window items are tested first, so a statement that also aggregates takes its columns from
// window_query_columns. Aggregation with DISTINCT ON gives none.
std::optional<std::vector<std::string>> general_read_columns(const sql::SelectStatement& stmt) {
  const bool windows = has_window_items(stmt);
  if (windows) return window_query_columns(stmt);
  if (!statement_aggregates(stmt)) return statement_columns(stmt);
  if (!stmt.distinct_on) return aggregation_columns(stmt);
  return std::nullopt;
}

// Returns the leftmost id equality of the AND chain; the right side is pushed first so that the
// left is popped first. `_id = 1 AND _id = 2` yields 1, so the caller must still apply the WHERE
// to the row it reads.
std::optional<uint64_t> id_point_of(const sql::SqlExpr& where) {
  std::vector<const SqlExpr*> stack{&sql::without_parens(where)};
  while (!stack.empty()) {
    const SqlExpr& e = *stack.back();
    stack.pop_back();
    if (auto id = id_equality(e)) return id;
    if (auto* b = e.as<SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::And) {
      stack.push_back(&sql::without_parens(*b->right));
      stack.push_back(&sql::without_parens(*b->left));
    }
  }
  return std::nullopt;
}

Result<std::shared_ptr<arrow::RecordBatch>> one_int64_row(const std::string& name, int64_t value) {
  arrow::Int64Builder b;
  std::shared_ptr<arrow::Array> column;
  arrow::Status st = b.Append(value);
  if (st.ok()) st = b.Finish(&column);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::int64(), false)}), 1, {column});
}

ExecutionResult one_row_answer(std::shared_ptr<arrow::RecordBatch> row, const sql::SelectStatement& s) {
  // With a single row, any OFFSET of 1 or more skips it. The empty result keeps the schema, so the
  // columns remain known.
  if (s.offset.value_or(0) >= 1 || (s.limit && *s.limit == 0)) return ExecutionResult::empty(row->schema());
  return ExecutionResult::of_batch(std::move(row));
}

// Resolves a reference to the bound column's own name. With FROM names `users` and `u`, the
// qualifier in `u.name` passes and the one in `x.name` gives none.
std::optional<std::string> plain_text_column(const BoundSelect& bound, const std::string& ref) {
  const std::string_view text = trim_double_quotes(ref);
  if (auto dot = text.rfind('.'); dot != std::string_view::npos) {
    const std::vector<std::string>& names = bound.table.names;
    const std::string_view qualifier = trim_double_quotes(text.substr(0, dot));
    if (std::find(names.begin(), names.end(), qualifier) == names.end()) return std::nullopt;
  }
  const std::string_view bare = storage::bare_column_ref(ref);
  BoundColumn column = bound.column(bare);
  // A name that does not have exactly one spelling in the table is declined.
  if (column.type != storage::DataType::String || bound.spellings(bare) != 1) return std::nullopt;
  return std::move(column.name);
}

// False means only that freedom from failure was not shown. Expression kinds not listed here fall
// through to false, so a new kind stays excluded until it is added.
bool cannot_fail_per_row(const sql::SqlExpr& e) {
  using E = sql::SqlExpr;
  if (e.as<E::Column>() || e.as<E::Literal>() || e.as<E::Like>() || e.as<E::Regexp>() || e.as<E::In>() ||
      e.as<E::IsNull>())
    return true;
  if (const auto* p = e.as<E::Paren>()) return cannot_fail_per_row(*p->expr);
  if (const auto* b = e.as<E::Between>()) return cannot_fail_per_row(*b->low) && cannot_fail_per_row(*b->high);
  // Only NOT passes; negating the smallest integer would overflow.
  if (const auto* u = e.as<E::UnaryOp>()) return u->op == sql::UnaryOperator::Not && cannot_fail_per_row(*u->expr);
  if (const auto* b = e.as<E::BinaryOp>()) {
    using Op = sql::BinaryOperator;
    const bool operands = cannot_fail_per_row(*b->left) && cannot_fail_per_row(*b->right);
    switch (b->op) {
      case Op::Div:
      case Op::Mod:
        // The divisor must be a suitable literal: `x / 2` passes, while `x / y` and `x / -1` do
        // not.
        return operands && nonzero_divisor(*b->right);
      case Op::Add:
      case Op::Sub:
      case Op::Mul:
        return false;
      default:
        // Comparisons and AND/OR add no failure of their own, so the operands decide.
        return operands;
    }
  }
  if (const auto* c = e.as<E::Case>()) {
    // Each branch is checked, since different rows may take different ones.
    for (const auto& [when, then] : c->when_then)
      if (!cannot_fail_per_row(when) || !cannot_fail_per_row(then)) return false;
    return !c->else_expr || cannot_fail_per_row(**c->else_expr);
  }
  if (const auto* f = e.as<E::Function>()) {
    const std::string name = ascii_upper(f->name);
    if (std::ranges::find(kTotalFunctions, std::string_view(name)) == std::end(kTotalFunctions)) return false;
    return std::ranges::all_of(f->args, [](const E& a) { return cannot_fail_per_row(a); });
  }
  return false;
}


}  // namespace zarn::query

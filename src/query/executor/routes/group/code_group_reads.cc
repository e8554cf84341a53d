// Reading a code GROUP BY's statement: its calls, tests and key (see
// code_group_reads.h).
#include "query/executor/routes/group/code_group_reads.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/ascii.h"
#include "query/executor/core/table_names.h"
#include "query/executor/routes/prefix_filters.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query::routes::code_groups {

std::string bare(std::string_view text) { return std::string(strip_table_qualifier(trim_double_quotes(text))); }

namespace {

std::optional<storage::GroupCodeRange> integer_range(const storage::ScanFilter& f);
std::optional<CellRanges> unsigned_range(const storage::ScanFilter& f);
std::optional<storage::GroupCodeRange> boolean_range(const storage::ScanFilter& f);
std::optional<storage::GroupCodeRange> float_range(const storage::ScanFilter& f);

bool is_integer_literal(const sql::SqlExpr& e, int64_t want) {
  auto* literal = e.as<sql::SqlExpr::Literal>();
  return literal && literal->value.kind() == data::ValueKind::Int64 && literal->value.as_int64() == want;
}

// The closed ranges of one column's cells a test keeps, when that is all it
// keeps (NULL fails it): integers (a UInt64's as one or two ranges of its
// cells), dates and timestamps on their cells, Booleans as 0 and 1 (b alone
// is b = TRUE), floats as doubles. Or c IS [NOT] NULL over a column of any
// kind the scans read plainly: a test of its validity bits (which, unlike
// a range, IS NULL passes on NULL).
std::optional<CellRanges> kept_range(const BoundSelect& bound, const sql::SqlExpr& test) {
  auto filter = exact_fold_filter(*bound.table.storage, test, bound.table.names);
  if (!filter) return std::nullopt;
  if (const auto* null = filter->as<storage::ScanFilter::IsNull>()) {
    storage::GroupCodeRange tested;
    tested.column = bare(null->column);
    tested.test = null->negated ? storage::CountedTest::NotNull : storage::CountedTest::IsNull;
    return CellRanges{std::move(tested)};
  }
  // Bounds as doubles over a float column (integer literals too), as
  // integers over an integer one.
  const auto* compare = filter->as<storage::ScanFilter::Compare>();
  const auto* between = filter->as<storage::ScanFilter::Range>();
  const std::string* named = compare ? &compare->column : between ? &between->column : nullptr;
  if (!named && !filter->as<storage::ScanFilter::And>()) return std::nullopt;
  std::optional<storage::GroupCodeRange> range;
  if (!named) {
    range = float_range(*filter);
    if (!range) return std::nullopt;
    named = &range->column;
  }
  const std::string column(strip_table_qualifier(trim_double_quotes(*named)));
  const auto type = bound.column(column).type;
  if (type == storage::DataType::UInt64) {
    auto ranges = unsigned_range(*filter);
    if (ranges)
      for (storage::GroupCodeRange& r : *ranges) r.column = column;
    return ranges;
  }
  // Dates and timestamps are tested on their cells: the texts they are
  // compared with arrive as days and microseconds.
  if (type == storage::DataType::Int64 || type == storage::DataType::Date || type == storage::DataType::Timestamp)
    range = integer_range(*filter);
  else if (type == storage::DataType::Bool)
    range = boolean_range(*filter);
  else if (type == storage::DataType::Float64)
    range = float_range(*filter);
  else
    return std::nullopt;
  if (!range) return std::nullopt;
  range->column = column;
  return CellRanges{std::move(*range)};
}

bool is_null_literal(const sql::SqlExpr& e) {
  auto* literal = e.as<sql::SqlExpr::Literal>();
  return literal && literal->value.is_null();
}

}  // namespace

// The range of a conditional count, COUNT(CASE WHEN c <range> THEN v END)
// or COUNT(IF(c <range>, v, NULL)) over a column c kept_range reads, where v is c
// itself or a literal other than NULL: v is non-NULL exactly on the rows in
// range, so the count is theirs.
std::optional<CellRanges> case_count_range(const BoundSelect& bound, const AggregateCall& call) {
  if (call.func != AggFunc::Count || call.distinct || !call.arg) return std::nullopt;
  const sql::SqlExpr* test = nullptr;
  const sql::SqlExpr* value = nullptr;
  if (auto* c = call.arg->as<sql::SqlExpr::Case>()) {
    if (c->when_then.size() != 1 || (c->else_expr && !is_null_literal(**c->else_expr))) return std::nullopt;
    test = &c->when_then[0].first;
    value = &c->when_then[0].second;
  } else if (auto* f = call.arg->as<sql::SqlExpr::Function>()) {
    if (f->args.size() != 3 || !iequals_ascii(f->name, "IF") || !is_null_literal(f->args[2])) return std::nullopt;
    test = &f->args[0];
    value = &f->args[1];
    // The general road's IF gives NULL for a date, timestamp, Boolean or
    // UInt64 value: its count is 0, which a count of the rows would not be.
    if (const auto* named = sql::without_parens(*value).as<sql::SqlExpr::Column>()) {
      const auto type = bound.column(bare(named->name)).type;
      if (type == storage::DataType::Date || type == storage::DataType::Timestamp ||
          type == storage::DataType::Bool || type == storage::DataType::UInt64)
        return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  auto ranges = kept_range(bound, *test);
  if (!ranges) return std::nullopt;
  const sql::SqlExpr& v = sql::without_parens(*value);
  const std::string& column = ranges->front().column;
  // c itself is NULL on the rows c IS NULL keeps: it counts none of them.
  const bool kept = v.is<sql::SqlExpr::Literal>() ? !is_null_literal(v)
                    : v.is<sql::SqlExpr::Column>() && bare(v.as<sql::SqlExpr::Column>()->name) == column &&
                          ranges->front().test != storage::CountedTest::IsNull;
  if (!kept) return std::nullopt;
  return ranges;
}

namespace {

// The range of an indicator sum, SUM(CASE WHEN c <range> THEN 1 ELSE 0 END)
// over a column c kept_range reads: each row adds 1 when its value is in
// the range, 0 otherwise (NULL and NaN included), so the sum is the count
// of rows in range.
std::optional<CellRanges> indicator_range(const BoundSelect& bound, const AggregateCall& call) {
  if (call.func != AggFunc::Sum || !call.arg) return std::nullopt;
  auto* c = call.arg->as<sql::SqlExpr::Case>();
  if (!c || c->when_then.size() != 1 || !c->else_expr) return std::nullopt;
  if (!is_integer_literal(c->when_then[0].second, 1) || !is_integer_literal(**c->else_expr, 0)) return std::nullopt;
  return kept_range(bound, c->when_then[0].first);
}

}  // namespace

std::optional<Values> value_columns(const BoundSelect& bound, const AggregationPlan& aggregation) {
  Values out;
  for (const auto& call : aggregation.calls.calls()) {
    if (call.distinct || call.counts_nothing) return std::nullopt;
    auto ranges = indicator_range(bound, call);
    if (!ranges) ranges = case_count_range(bound, call);
    out.counted_of_call.emplace_back();
    if (ranges) {
      for (storage::GroupCodeRange& range : *ranges) {
        out.counted_of_call.back().push_back(out.counted.size());
        out.counted.push_back(std::move(range));
      }
      out.of_call.push_back(SIZE_MAX);
      continue;
    }
    if (!is_foldable_call(call)) return std::nullopt;
    if (!call.arg) {
      out.of_call.push_back(SIZE_MAX);
      continue;
    }
    auto* column = call.arg->as<sql::SqlExpr::Column>();
    if (!column) return std::nullopt;
    const std::string name = bare(column->name);
    // Other kinds answer in their own types: the general road's.
    const auto type = bound.column(name).type;
    if (type != storage::DataType::Int64 && type != storage::DataType::Float64) return std::nullopt;
    size_t slot = std::find(out.columns.begin(), out.columns.end(), name) - out.columns.begin();
    if (slot == out.columns.size()) {
      out.columns.push_back(name);
      out.floats.push_back(type == storage::DataType::Float64);
      out.float_sums.push_back(false);
      out.extremes.push_back(false);
    }
    if (call.func == AggFunc::Sum || call.func == AggFunc::Avg) out.float_sums[slot] = out.floats[slot];
    if (call.func == AggFunc::Min || call.func == AggFunc::Max) out.extremes[slot] = true;
    out.of_call.push_back(slot);
  }
  return out;
}

namespace {

// A comparison or a range of one column narrowing `range` through
// bound(value, low, inclusive); none for another test or a bound refused.
template <class Bound>
std::optional<storage::GroupCodeRange> bounded(const storage::ScanFilter& f, storage::GroupCodeRange range,
                                               const Bound& bound) {
  if (auto* c = f.as<storage::ScanFilter::Compare>()) {
    range.column = c->column;
    bool ok = false;
    switch (c->op) {
      case storage::ScanOperator::Eq: ok = bound(range, c->value, true, true) && bound(range, c->value, false, true); break;
      case storage::ScanOperator::Lt: ok = bound(range, c->value, false, false); break;
      case storage::ScanOperator::Le: ok = bound(range, c->value, false, true); break;
      case storage::ScanOperator::Gt: ok = bound(range, c->value, true, false); break;
      case storage::ScanOperator::Ge: ok = bound(range, c->value, true, true); break;
      default: return std::nullopt;
    }
    if (!ok) return std::nullopt;
    return range;
  }
  if (auto* r = f.as<storage::ScanFilter::Range>()) {
    range.column = r->column;
    if (r->low && !bound(range, r->low->value, true, r->low->inclusive)) return std::nullopt;
    if (r->high && !bound(range, r->high->value, false, r->high->inclusive)) return std::nullopt;
    return range;
  }
  return std::nullopt;
}

// A WHERE that keeps the rows whose Int64 column lies in one closed range.
std::optional<storage::GroupCodeRange> integer_range(const storage::ScanFilter& f) {
  if (auto* both = f.as<storage::ScanFilter::And>()) {
    auto l = integer_range(*both->left), r = integer_range(*both->right);
    if (!l || !r || l->column != r->column) return std::nullopt;
    return storage::GroupCodeRange{l->column, std::max(l->lo, r->lo), std::min(l->hi, r->hi)};
  }
  storage::GroupCodeRange range{"", INT64_MIN, INT64_MAX};
  auto bound = [](storage::GroupCodeRange& range, const storage::ScanValue& v, bool low, bool inclusive) -> bool {
    // An empty range: lo above hi.
    auto nothing = [&]() { range.lo = 1, range.hi = 0; };
    if (v.kind() != storage::ScanValue::Kind::Int) return false;
    const int64_t x = v.as_int();
    if (low) {
      if (inclusive) range.lo = std::max(range.lo, x);
      else if (x == INT64_MAX) nothing();
      else range.lo = std::max(range.lo, x + 1);
    } else {
      if (inclusive) range.hi = std::min(range.hi, x);
      else if (x == INT64_MIN) nothing();
      else range.hi = std::min(range.hi, x - 1);
    }
    return true;
  };
  return bounded(f, range, bound);
}

// A test that keeps the rows whose UInt64 column lies in one closed range,
// as ranges of its cells read as signed integers (values from 2^63 on are
// the negative cells, in the same order): two for a range across 2^63.
std::optional<CellRanges> unsigned_range(const storage::ScanFilter& f) {
  uint64_t lo = 0, hi = UINT64_MAX;
  bool empty = false;
  auto bound = [&](storage::GroupCodeRange&, const storage::ScanValue& v, bool low, bool inclusive) -> bool {
    uint64_t x = 0;
    if (v.kind() == storage::ScanValue::Kind::UInt) x = v.as_uint();
    else if (v.kind() == storage::ScanValue::Kind::Int && v.as_int() >= 0) x = static_cast<uint64_t>(v.as_int());
    else return false;
    if (low && !inclusive && x == UINT64_MAX) empty = true;
    else if (!low && !inclusive && x == 0) empty = true;
    else if (low) lo = std::max(lo, inclusive ? x : x + 1);
    else hi = std::min(hi, inclusive ? x : x - 1);
    return true;
  };
  auto range = bounded(f, storage::GroupCodeRange{"", 0, 0}, bound);
  if (!range) return std::nullopt;
  if (empty || lo > hi) {
    range->lo = 1, range->hi = 0;
    return CellRanges{std::move(*range)};
  }
  constexpr uint64_t kSignBit = uint64_t{1} << 63;
  if (lo < kSignBit && hi >= kSignBit) {
    storage::GroupCodeRange high = *range;
    range->lo = static_cast<int64_t>(lo), range->hi = INT64_MAX;
    high.lo = INT64_MIN, high.hi = static_cast<int64_t>(hi);
    return CellRanges{std::move(*range), std::move(high)};
  }
  range->lo = static_cast<int64_t>(lo), range->hi = static_cast<int64_t>(hi);
  return CellRanges{std::move(*range)};
}

// A test that keeps the rows whose Boolean column lies in one closed range
// of its cells read as 0 and 1 (FALSE below TRUE): b (b = TRUE) is [1, 1],
// b <> TRUE and NOT b [0, 0], b >= FALSE [0, 1].
std::optional<storage::GroupCodeRange> boolean_range(const storage::ScanFilter& f) {
  const auto* c = f.as<storage::ScanFilter::Compare>();
  if (c && c->op == storage::ScanOperator::NotEq) {
    if (c->value.kind() != storage::ScanValue::Kind::Bool) return std::nullopt;
    const int64_t other = c->value.as_bool() ? 0 : 1;
    return storage::GroupCodeRange{c->column, other, other};
  }
  auto bound = [](storage::GroupCodeRange& range, const storage::ScanValue& v, bool low, bool inclusive) -> bool {
    if (v.kind() != storage::ScanValue::Kind::Bool) return false;
    const int64_t x = v.as_bool() ? 1 : 0;
    if (low) range.lo = std::max(range.lo, inclusive ? x : x + 1);
    else range.hi = std::min(range.hi, inclusive ? x : x - 1);
    return true;
  };
  return bounded(f, storage::GroupCodeRange{"", 0, 1}, bound);
}

// A test that holds for the rows whose float column lies in one closed
// range (a strict bound the next double past it); none for another test,
// or one whose bound is not a number.
std::optional<storage::GroupCodeRange> float_range(const storage::ScanFilter& f) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  if (auto* both = f.as<storage::ScanFilter::And>()) {
    auto l = float_range(*both->left), r = float_range(*both->right);
    if (!l || !r || l->column != r->column) return std::nullopt;
    l->float_lo = std::max(l->float_lo, r->float_lo);
    l->float_hi = std::min(l->float_hi, r->float_hi);
    return l;
  }
  storage::GroupCodeRange range;
  range.floats = true;
  range.float_lo = -inf, range.float_hi = inf;
  auto bound = [](storage::GroupCodeRange& range, const storage::ScanValue& v, bool low, bool inclusive) -> bool {
    constexpr double inf = std::numeric_limits<double>::infinity();
    double x = 0.0;
    if (v.kind() == storage::ScanValue::Kind::Float) x = v.as_float();
    else if (v.kind() == storage::ScanValue::Kind::Int) x = static_cast<double>(v.as_int());
    else return false;
    if (std::isnan(x)) return false;
    if (low) range.float_lo = std::max(range.float_lo, inclusive ? x : std::nextafter(x, inf));
    else range.float_hi = std::min(range.float_hi, inclusive ? x : std::nextafter(x, -inf));
    return true;
  };
  return bounded(f, range, bound);
}

}  // namespace

// The WHERE as AND, OR and NOT over leaves the storage filter answers
// exactly (NOT IN and NOT BETWEEN as NOT over their plain forms); none when
// a leaf is not such a test.
std::optional<storage::FusedWhere> fused_where(const BoundSelect& bound, const sql::SqlExpr& expr) {
  using storage::FusedWhere;
  const sql::SqlExpr& e = sql::without_parens(expr);
  auto node = [](FusedWhere::Kind kind, std::vector<FusedWhere> parts) {
    FusedWhere w;
    w.kind = kind;
    w.parts = std::move(parts);
    return w;
  };
  auto both = [&](FusedWhere::Kind kind, const sql::SqlExpr& l, const sql::SqlExpr& r) -> std::optional<FusedWhere> {
    auto left = fused_where(bound, l);
    if (!left) return std::nullopt;
    auto right = fused_where(bound, r);
    if (!right) return std::nullopt;
    std::vector<FusedWhere> parts;
    parts.push_back(std::move(*left));
    parts.push_back(std::move(*right));
    return node(kind, std::move(parts));
  };
  auto negation = [&](std::optional<FusedWhere> inner) -> std::optional<FusedWhere> {
    if (!inner) return std::nullopt;
    std::vector<FusedWhere> parts;
    parts.push_back(std::move(*inner));
    return node(FusedWhere::Kind::Not, std::move(parts));
  };
  if (auto* b = e.as<sql::SqlExpr::BinaryOp>()) {
    if (b->op == sql::BinaryOperator::And) return both(FusedWhere::Kind::And, *b->left, *b->right);
    if (b->op == sql::BinaryOperator::Or) return both(FusedWhere::Kind::Or, *b->left, *b->right);
  }
  if (auto* u = e.as<sql::SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Not)
    return negation(fused_where(bound, *u->expr));
  if (auto* in = e.as<sql::SqlExpr::In>(); in && in->negated) {
    sql::SqlExpr plain = e;
    plain.as<sql::SqlExpr::In>()->negated = false;
    return negation(fused_where(bound, plain));
  }
  if (auto* between = e.as<sql::SqlExpr::Between>(); between && between->negated) {
    sql::SqlExpr plain = e;
    plain.as<sql::SqlExpr::Between>()->negated = false;
    return negation(fused_where(bound, plain));
  }
  auto filter = exact_scan_filter(*bound.table.storage, e, bound.table.names);
  if (!filter) filter = prefix_range_filter(bound, e);
  if (!filter) {
    // `f <> x` over a float column is not the filter's (NaN is unordered
    // there), but NOT (f = x) answers as the evaluator does: NaN passes,
    // NULL does not.
    auto* b = e.as<sql::SqlExpr::BinaryOp>();
    if (!b || b->op != sql::BinaryOperator::NotEq) return std::nullopt;
    sql::SqlExpr plain = e;
    plain.as<sql::SqlExpr::BinaryOp>()->op = sql::BinaryOperator::Eq;
    return negation(fused_where(bound, plain));
  }
  FusedWhere leaf;
  leaf.leaf = std::make_shared<const storage::ScanFilter>(std::move(*filter));
  return leaf;
}

bool has_window(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns) {
    if (c.as<sql::SelectColumn::WindowFunction>()) return true;
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_window(e->expr)) return true;
  }
  return false;
}

namespace {

// A key derived from one text column, evaluated once per distinct text:
// SUBSTR(column, start[, length]) with integer literals, UPPER(column) or
// LOWER(column).
const sql::SqlExpr::Function* derived_key_call(const BoundSelect& bound, const sql::SqlExpr& e) {
  auto* f = e.as<sql::SqlExpr::Function>();
  if (!f) return nullptr;
  const bool substr = iequals_ascii(f->name, "SUBSTR") || iequals_ascii(f->name, "SUBSTRING");
  const bool casing = iequals_ascii(f->name, "UPPER") || iequals_ascii(f->name, "LOWER");
  if (substr ? f->args.size() < 2 || f->args.size() > 3 : !casing || f->args.size() != 1) return nullptr;
  auto* column = f->args[0].as<sql::SqlExpr::Column>();
  if (!column || column->name.find('.') != std::string::npos) return nullptr;
  if (bound.column(column->name).type != storage::DataType::String) return nullptr;
  for (size_t i = 1; i < f->args.size(); ++i) {
    const sql::SqlExpr* arg = &f->args[i];
    if (auto* minus = arg->as<sql::SqlExpr::UnaryOp>(); minus && minus->op == sql::UnaryOperator::Minus)
      arg = &*minus->expr;
    auto* literal = arg->as<sql::SqlExpr::Literal>();
    if (!literal || !literal->value.is_integer()) return nullptr;
  }
  return f;
}

}  // namespace

std::optional<DerivedKey> derived_key(const BoundSelect& bound, const sql::SelectStatement& stmt) {
  DerivedKey out;
  if (!stmt.group_by_exprs.empty() && stmt.group_by_exprs[0]) {
    out.expr = &*stmt.group_by_exprs[0];
    out.name = stmt.group_by[0];
    if (sql::expr_text(*out.expr) != out.name) return std::nullopt;
  } else {
    const std::string name(trim_double_quotes(stmt.group_by[0]));
    // A column of the table (in any case) is the key itself.
    if (iequals_ascii(name, "_id") || bound.spellings(name) > 0) return std::nullopt;
    for (const auto& c : stmt.columns) {
      if (auto* e = c.as<sql::SelectColumn::Expression>(); e && e->alias == name) {
        out.expr = &e->expr;
        break;
      }
      if (auto* a = c.as<sql::SelectColumn::ColumnAlias>(); a && a->alias == name) return std::nullopt;
    }
    if (!out.expr) return std::nullopt;
    out.name = name;
  }
  out.call = derived_key_call(bound, *out.expr);
  if (!out.call) return std::nullopt;
  return out;
}

// The select items read the keys (by name, or a key expression by its
// text) and aggregates only: any other column would need the group's first
// row. HAVING and ORDER BY read aggregates, output names and the keys.
bool items_fit(const sql::SelectStatement& stmt, const AggregationPlan& aggregation,
               const std::set<std::string>& key_columns, const std::set<std::string>& key_texts) {
  std::set<std::string> readable = key_columns, outputs = key_texts;
  for (const auto& call : aggregation.calls.calls()) readable.insert(call.hidden);
  auto reads_only = [&](const sql::SqlExpr& e, const std::set<std::string>& more) {
    if (key_texts.count(sql::expr_text(e))) return true;
    std::vector<std::string> refs;
    sql::collect_expr_columns_into(e, refs);
    return std::all_of(refs.begin(), refs.end(),
                       [&](const std::string& r) { return readable.count(bare(r)) || more.count(r); });
  };
  for (const auto& item : aggregation.items) {
    if (auto* c = item.as<sql::SelectColumn::Column>()) {
      if (!readable.count(bare(c->name))) return false;
      outputs.insert(bare(c->name));
    } else if (auto* a = item.as<sql::SelectColumn::ColumnAlias>()) {
      if (!readable.count(bare(a->column))) return false;
      outputs.insert(a->alias);
    } else if (auto* e = item.as<sql::SelectColumn::Expression>()) {
      if (!reads_only(e->expr, {})) return false;
      if (e->alias) outputs.insert(*e->alias);
    } else {
      return false;
    }
  }
  if (aggregation.having && !reads_only(*aggregation.having, outputs)) return false;
  for (size_t i = 0; i < stmt.order_by.size(); ++i) {
    const auto& item = stmt.order_by[i];
    const auto& source = aggregation.order_sources[i];
    if (source.hidden || order_position(item)) continue;
    if (source.rewritten) {
      if (!reads_only(*source.rewritten, {})) return false;
    } else if (item.expr) {
      if (!reads_only(*item.expr, {})) return false;
    } else {
      const std::string text(trim_double_quotes(item.column));
      if (!outputs.count(text) && !readable.count(bare(text))) return false;
    }
  }
  return true;
}

}  // namespace zarn::query::routes::code_groups

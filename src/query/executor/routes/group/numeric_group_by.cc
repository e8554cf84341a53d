#include "query/executor/routes/group/numeric_group_by.h"

#include <arrow/api.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "kernels/group_kernels.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/aggregation/group_reads.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/mapped_kernels.h"

namespace zarn::query::routes {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;


const sql::SqlExpr& unparenthesised(const sql::SqlExpr& e) {
  if (auto* p = e.as<sql::SqlExpr::Paren>()) return unparenthesised(*p->expr);
  return e;
}

// The statement's one key: a column, a column's remainder by a positive
// integer literal, the quotient of two columns, or the bucket a CASE puts
// the column's value in.
struct KeyShape {
  std::string column;
  int64_t modulus = 0;
  std::string divisor;
  std::vector<int64_t> bounds;
};

// An integer literal, or one under a unary minus.
std::optional<int64_t> integer_literal(const sql::SqlExpr& e) {
  const sql::SqlExpr& plain = unparenthesised(e);
  if (auto* lit = plain.as<sql::SqlExpr::Literal>(); lit && lit->value.kind() == data::ValueKind::Int64)
    return lit->value.as_int64();
  if (auto* u = plain.as<sql::SqlExpr::UnaryOp>(); u && u->op == sql::UnaryOperator::Minus) {
    auto inner = integer_literal(*u->expr);
    if (inner && *inner != INT64_MIN) return -*inner;
  }
  return std::nullopt;
}

// CASE WHEN c < n1 THEN 'a' WHEN c <= n2 THEN 'b' ... [ELSE 'z'] END over one
// column with rising bounds and distinct text labels: a function of the
// bucket of c's value alone (a NULL c takes the ELSE, as the last bucket
// does), so that grouping by the bucket groups by the label. The bounds of
// the buckets, or none for any other form.
std::optional<KeyShape> case_buckets(const sql::SqlExpr& e) {
  auto* c = unparenthesised(e).as<sql::SqlExpr::Case>();
  if (!c || c->when_then.empty()) return std::nullopt;
  KeyShape out;
  std::vector<std::string> labels;
  auto label = [&](const sql::SqlExpr& result) {
    auto* lit = unparenthesised(result).as<sql::SqlExpr::Literal>();
    if (!lit || lit->value.kind() != data::ValueKind::String) return false;
    const std::string& text = lit->value.as_string();
    if (std::find(labels.begin(), labels.end(), text) != labels.end()) return false;
    labels.push_back(text);
    return true;
  };
  for (const auto& [when, then] : c->when_then) {
    auto* b = unparenthesised(when).as<sql::SqlExpr::BinaryOp>();
    if (!b || (b->op != sql::BinaryOperator::Lt && b->op != sql::BinaryOperator::Le)) return std::nullopt;
    auto* column = unparenthesised(*b->left).as<sql::SqlExpr::Column>();
    auto bound = integer_literal(*b->right);
    if (!column || !bound) return std::nullopt;
    if (b->op == sql::BinaryOperator::Le) {
      if (*bound == INT64_MAX) return std::nullopt;
      ++*bound;
    }
    const std::string name = bare_name(column->name);
    if (out.bounds.empty()) out.column = name;
    if (name != out.column || (!out.bounds.empty() && *bound <= out.bounds.back())) return std::nullopt;
    out.bounds.push_back(*bound);
    if (!label(then)) return std::nullopt;
  }
  if (c->else_expr && !label(**c->else_expr)) return std::nullopt;
  return out;
}

std::optional<int64_t> positive_integer(const sql::SqlExpr& e) {
  auto* lit = unparenthesised(e).as<sql::SqlExpr::Literal>();
  if (!lit || lit->value.kind() != data::ValueKind::Int64 || lit->value.as_int64() <= 0) return std::nullopt;
  return lit->value.as_int64();
}

std::optional<KeyShape> key_shape(const BoundSelect& bound, const sql::SelectStatement& stmt) {
  if (stmt.group_by.size() != 1) return std::nullopt;
  if (stmt.group_by_exprs.empty() || !stmt.group_by_exprs[0]) {
    const std::string name = bare_name(stmt.group_by[0]);
    if (bound.column(name).type) return KeyShape{name, 0, {}, {}};
    // A select item's alias: a CASE of buckets there is the key.
    for (const auto& item : stmt.columns) {
      auto* e = item.as<sql::SelectColumn::Expression>();
      if (e && e->alias && trim_double_quotes(*e->alias) == name) return case_buckets(e->expr);
    }
    return KeyShape{name, 0, {}, {}};
  }
  const sql::SqlExpr& e = unparenthesised(*stmt.group_by_exprs[0]);
  if (e.as<sql::SqlExpr::Case>()) return case_buckets(e);
  const sql::SqlExpr* column = nullptr;
  const sql::SqlExpr* divisor = nullptr;
  if (auto* b = e.as<sql::SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::Div) {
    auto* left = unparenthesised(*b->left).as<sql::SqlExpr::Column>();
    auto* right = unparenthesised(*b->right).as<sql::SqlExpr::Column>();
    if (!left || !right) return std::nullopt;
    return KeyShape{bare_name(left->name), 0, bare_name(right->name), {}};
  }
  if (auto* b = e.as<sql::SqlExpr::BinaryOp>(); b && b->op == sql::BinaryOperator::Mod) {
    column = &unparenthesised(*b->left);
    divisor = &*b->right;
  } else if (auto* f = e.as<sql::SqlExpr::Function>(); f && f->args.size() == 2) {
    std::string name = f->name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name != "MOD") return std::nullopt;
    column = &unparenthesised(f->args[0]);
    divisor = &f->args[1];
  }
  if (!column || !column->as<sql::SqlExpr::Column>()) return std::nullopt;
  auto k = positive_integer(*divisor);
  if (!k) return std::nullopt;
  return KeyShape{bare_name(column->as<sql::SqlExpr::Column>()->name), *k, {}, {}};
}

// How many of the least keys the statement's answer can hold: its LIMIT
// (and OFFSET) when it orders by the plain key column alone, ascending, and
// no HAVING drops groups; 0 when every group may be needed. (The NULL group
// is always kept, so where NULLs sort does not matter.)
uint64_t least_keys_wanted(const sql::SelectStatement& stmt, const KeyShape& key) {
  if (!stmt.limit || stmt.having || stmt.order_by.size() != 1) return 0;
  if (key.modulus != 0 || !key.divisor.empty() || !key.bounds.empty()) return 0;
  if (bare_name(stmt.group_by[0]) != key.column) return 0;
  const sql::OrderByClause& order = stmt.order_by[0];
  if (order.descending) return 0;
  if (order.expr) {
    auto* column = unparenthesised(*order.expr).as<sql::SqlExpr::Column>();
    if (!column || bare_name(column->name) != key.column) return 0;
  } else if (bare_name(order.column) != key.column) {
    return 0;
  }
  // The name must not be a select item's alias of something else.
  for (const auto& item : stmt.columns) {
    if (auto* a = item.as<sql::SelectColumn::ColumnAlias>();
        a && trim_double_quotes(a->alias) == key.column && bare_name(a->column) != key.column)
      return 0;
    if (auto* a = item.as<sql::SelectColumn::Aggregate>(); a && a->alias && trim_double_quotes(*a->alias) == key.column)
      return 0;
    if (auto* e = item.as<sql::SelectColumn::Expression>(); e && e->alias && trim_double_quotes(*e->alias) == key.column)
      return 0;
  }
  const uint64_t offset = stmt.offset.value_or(0);
  if (*stmt.limit == 0 || offset > UINT64_MAX - *stmt.limit) return 0;
  return *stmt.limit + offset;
}

bool has_window_item(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns) {
    if (c.as<sql::SelectColumn::WindowFunction>()) return true;
    if (auto* e = c.as<sql::SelectColumn::Expression>(); e && expr_contains_window(e->expr)) return true;
  }
  return false;
}

// The value columns of the aggregate calls; per call its column's slot, or
// none for COUNT(*).
struct CallSlots {
  std::vector<storage::NumericGroupValue> values;
  std::vector<std::optional<size_t>> slot_of_call;
};

std::optional<CallSlots> call_slots(const AggregationPlan& plan) {
  CallSlots out;
  for (const auto& call : plan.calls.calls()) {
    if (!is_foldable_call(call)) return std::nullopt;
    if (!call.arg) {
      out.slot_of_call.push_back(std::nullopt);
      continue;
    }
    auto* column = call.arg->as<sql::SqlExpr::Column>();
    if (!column) return std::nullopt;
    const std::string name = bare_name(column->name);
    size_t slot = 0;
    while (slot < out.values.size() && out.values[slot].column != name) ++slot;
    if (slot == out.values.size()) out.values.push_back({name, false, false});
    if (call.func != AggFunc::Count) out.values[slot].read_values = true;
    if (call.func == AggFunc::Sum || call.func == AggFunc::Avg) out.values[slot].summed = true;
    if (call.func == AggFunc::Min || call.func == AggFunc::Max) out.values[slot].extremes = true;
    out.slot_of_call.push_back(slot);
  }
  return out;
}

Result<ArrayPtr> finished(arrow::ArrayBuilder& builder) {
  ArrayPtr out;
  arrow::Status st = builder.Finish(&out);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return out;
}

template <class Builder, class Value>
Result<ArrayPtr> column_of(size_t groups, const Value& value) {
  Builder b;
  arrow::Status st = b.Reserve(static_cast<int64_t>(groups));
  for (size_t g = 0; g < groups && st.ok(); ++g) {
    auto v = value(g);
    st = v ? b.Append(*v) : b.AppendNull();
  }
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return finished(b);
}

// Integer cells of one stored code as the table's reads give them.
Result<ArrayPtr> key_cells(const std::string& name, storage::StorageTypeCode code, std::vector<int64_t> values,
                           std::vector<uint8_t> nulls) {
  const std::pair<std::string, storage::StorageTypeCode> schema[] = {{name, code}};
  const size_t rows = values.size();
  const storage::ColumnData columns[] = {storage::ColumnData(storage::ColumnData::Int64{std::move(values)})};
  const std::vector<uint8_t> flags[] = {std::move(nulls)};
  storage::MmapConversion conversion;
  conversion.schema_columns = schema;
  conversion.columns = columns;
  conversion.null_flags = flags;
  conversion.rows = rows;
  ZARN_ASSIGN_OR_RETURN(auto converted, storage::mmap_column_to_arrow(conversion, 0, 0));
  return converted.array;
}

// The rows of each group as an Int64 column, copied in one stretch.
Result<ArrayPtr> row_counts(const std::vector<uint64_t>& rows) {
  auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(rows.size() * sizeof(int64_t)));
  if (!buffer.ok()) return invalid_data("{}", buffer.status().ToString());
  if (!rows.empty()) std::memcpy((*buffer)->mutable_data(), rows.data(), rows.size() * sizeof(int64_t));
  return ArrayPtr(std::make_shared<arrow::Int64Array>(static_cast<int64_t>(rows.size()),
                                                      std::shared_ptr<arrow::Buffer>(std::move(*buffer))));
}

// One row per group: the key's column(s), then one hidden column per
// aggregate call. Not applicable for an integer sum beyond 64 bits. The
// groups' first key values are moved into the key column.
FastPath<std::shared_ptr<arrow::RecordBatch>> groups_batch(storage::NumericGroups& groups,
                                                           const KeyShape& key, const sql::SelectStatement& stmt,
                                                           const AggregationPlan& plan, const CallSlots& slots) {
  const size_t n = groups.size();
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  auto add = [&](const std::string& name, ArrayPtr column) {
    fields.push_back(arrow::field(name, column->type(), true));
    columns.push_back(std::move(column));
  };
  // The key's columns hold, per group, their values at the group's first
  // row; a remainder or quotient key is a column of its own under the
  // GROUP BY text, as the general road adds it.
  ZARN_ASSIGN_OR_RETURN(auto source,
                        key_cells(key.column, groups.key_code, std::move(groups.first_key_value),
                                  std::move(groups.first_key_null)));
  add(key.column, std::move(source));
  if (!key.divisor.empty() && key.divisor != key.column) {
    ZARN_ASSIGN_OR_RETURN(auto divisor, key_cells(key.divisor, storage::type_code::kInt64, groups.first_divisor_value,
                                                  groups.first_divisor_null));
    add(key.divisor, std::move(divisor));
  }
  if (key.modulus > 0 || !key.divisor.empty()) {
    ZARN_ASSIGN_OR_RETURN(auto computed, key_cells(stmt.group_by[0], storage::type_code::kInt64, groups.keys,
                                                   groups.key_null));
    add(stmt.group_by[0], std::move(computed));
  }
  const size_t nv = groups.float_values.size();
  const auto& calls = plan.calls.calls();
  for (size_t c = 0; c < calls.size(); ++c) {
    const AggregateCall& call = calls[c];
    const std::optional<size_t> slot = slots.slot_of_call[c];
    auto totals = [&](size_t g) -> const storage::NumericGroupTotals& { return groups.totals[g * nv + *slot]; };
    Result<ArrayPtr> out = ArrayPtr();
    if (call.func == AggFunc::Count && !slot) {
      out = row_counts(groups.rows);
    } else if (call.func == AggFunc::Count) {
      out = column_of<arrow::Int64Builder>(n, [&](size_t g) {
        return std::optional<int64_t>(static_cast<int64_t>(slot ? totals(g).non_null : groups.rows[g]));
      });
    } else {
      const bool floats = groups.float_values[*slot] != 0;
      auto present = [&](size_t g) { return totals(g).non_null > 0; };
      switch (call.func) {
        case AggFunc::Sum:
          if (floats) {
            out = column_of<arrow::DoubleBuilder>(n, [&](size_t g) {
              return present(g) ? std::optional<double>(totals(g).float_sum) : std::nullopt;
            });
          } else {
            for (size_t g = 0; g < n; ++g)
              if (totals(g).int_sum > INT64_MAX || totals(g).int_sum < INT64_MIN) return not_applicable;
            out = column_of<arrow::Int64Builder>(n, [&](size_t g) {
              return present(g) ? std::optional<int64_t>(static_cast<int64_t>(totals(g).int_sum)) : std::nullopt;
            });
          }
          break;
        case AggFunc::Avg:
          out = column_of<arrow::DoubleBuilder>(n, [&](size_t g) -> std::optional<double> {
            if (!present(g)) return std::nullopt;
            const auto count = static_cast<int64_t>(totals(g).non_null);
            const long double sum = floats ? static_cast<long double>(totals(g).float_sum)
                                           : static_cast<long double>(totals(g).int_sum);
            return static_cast<double>(sum / count);
          });
          break;
        default: {
          const bool max = call.func == AggFunc::Max;
          if (floats) {
            out = column_of<arrow::DoubleBuilder>(n, [&](size_t g) {
              return present(g) ? std::optional<double>(max ? totals(g).float_max : totals(g).float_min)
                                : std::nullopt;
            });
          } else {
            out = column_of<arrow::Int64Builder>(n, [&](size_t g) {
              return present(g) ? std::optional<int64_t>(max ? totals(g).int_max : totals(g).int_min)
                                : std::nullopt;
            });
          }
        }
      }
    }
    if (!out.ok()) return std::move(out).error();
    add(call.hidden, std::move(out).value());
  }
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields)), static_cast<int64_t>(n), std::move(columns));
}

// Adds the ranges of an AND of integer comparisons and ranges with integer
// literals; false for anything else (OR, <>, IN, IS NULL, another literal).
bool add_ranges(const storage::ScanFilter& f, std::vector<storage::NumericRowRange>& out) {
  using F = storage::ScanFilter;
  if (auto* a = f.as<F::And>()) return add_ranges(*a->left, out) && add_ranges(*a->right, out);
  auto int_of = [](const storage::ScanValue& v) -> std::optional<int64_t> {
    if (v.kind() != storage::ScanValue::Kind::Int) return std::nullopt;
    return v.as_int();
  };
  if (auto* c = f.as<F::Compare>()) {
    auto v = int_of(c->value);
    if (!v) return false;
    storage::NumericRowRange r{std::string(storage::bare_column_ref(c->column))};
    switch (c->op) {
      case storage::ScanOperator::Eq: r.low = r.high = *v; break;
      case storage::ScanOperator::Le: r.high = *v; break;
      case storage::ScanOperator::Ge: r.low = *v; break;
      case storage::ScanOperator::Lt:
        if (*v == INT64_MIN) return false;
        r.high = *v - 1;
        break;
      case storage::ScanOperator::Gt:
        if (*v == INT64_MAX) return false;
        r.low = *v + 1;
        break;
      default: return false;
    }
    out.push_back(std::move(r));
    return true;
  }
  if (auto* g = f.as<F::Range>()) {
    storage::NumericRowRange r{std::string(storage::bare_column_ref(g->column))};
    if (g->low) {
      auto v = int_of(g->low->value);
      if (!v || (!g->low->inclusive && *v == INT64_MAX)) return false;
      r.low = g->low->inclusive ? *v : *v + 1;
    }
    if (g->high) {
      auto v = int_of(g->high->value);
      if (!v || (!g->high->inclusive && *v == INT64_MIN)) return false;
      r.high = g->high->inclusive ? *v : *v - 1;
    }
    out.push_back(std::move(r));
    return true;
  }
  return false;
}

// Takes the integer ranges of integer columns (of any width) out of an AND
// chain into `ranges`; what is left, if anything, is the row bitmaps'. A
// float column compared with an integer literal is left too.
std::optional<storage::ScanFilter> split_ranges(const BoundSelect& bound, storage::ScanFilter filter,
                                                std::vector<storage::NumericRowRange>& ranges) {
  std::vector<storage::ScanFilter> pending, rest;
  pending.push_back(std::move(filter));
  while (!pending.empty()) {
    storage::ScanFilter f = std::move(pending.back());
    pending.pop_back();
    if (auto* a = std::get_if<storage::ScanFilter::And>(&f.node)) {
      pending.push_back(std::move(*a->right));
      pending.push_back(std::move(*a->left));
      continue;
    }
    std::vector<storage::NumericRowRange> one;
    if (add_ranges(f, one)) {
      const auto type = bound.column(one[0].column).type;
      if (type && storage::is_int64_range_type(*type)) {
        ranges.push_back(std::move(one[0]));
        continue;
      }
    }
    rest.push_back(std::move(f));
  }
  if (rest.empty()) return std::nullopt;
  storage::ScanFilter joined = std::move(rest[0]);
  for (size_t i = 1; i < rest.size(); ++i) joined = storage::ScanFilter::both(std::move(joined), std::move(rest[i]));
  return joined;
}

// ---- groups a HAVING surely drops, left out before the batch is built ----

// A number a HAVING conjunct compares an aggregate with: an integer, or a
// double (NaN never, its comparisons are the evaluator's to tell).
struct Bound {
  bool is_int = false;
  int64_t i = 0;
  double d = 0;
};

// One conjunct `aggregate op number` (either side), op one of < <= > >= =.
struct HavingTest {
  size_t call = 0;
  sql::BinaryOperator op = sql::BinaryOperator::Eq;
  Bound bound;
};

sql::BinaryOperator mirrored(sql::BinaryOperator op) {
  switch (op) {
    case sql::BinaryOperator::Lt: return sql::BinaryOperator::Gt;
    case sql::BinaryOperator::Le: return sql::BinaryOperator::Ge;
    case sql::BinaryOperator::Gt: return sql::BinaryOperator::Lt;
    case sql::BinaryOperator::Ge: return sql::BinaryOperator::Le;
    default: return op;
  }
}

std::optional<Bound> number_literal(const sql::SqlExpr& e) {
  if (auto i = integer_literal(e)) return Bound{true, *i, 0};
  auto* lit = unparenthesised(e).as<sql::SqlExpr::Literal>();
  if (!lit || lit->value.kind() != data::ValueKind::Float64 || std::isnan(lit->value.as_float64())) return std::nullopt;
  return Bound{false, 0, lit->value.as_float64()};
}

// The tests of the AND chain's conjuncts of that form; the others are
// passed over (the HAVING itself still runs on the groups kept).
std::vector<HavingTest> having_tests(const sql::SqlExpr& having, const AggregationPlan& plan) {
  std::vector<HavingTest> out;
  std::vector<const sql::SqlExpr*> todo{&having};
  const auto& calls = plan.calls.calls();
  auto call_of = [&](const sql::SqlExpr& e) -> std::optional<size_t> {
    auto* column = unparenthesised(e).as<sql::SqlExpr::Column>();
    if (!column) return std::nullopt;
    for (size_t c = 0; c < calls.size(); ++c)
      if (calls[c].hidden == column->name) return c;
    return std::nullopt;
  };
  while (!todo.empty()) {
    const sql::SqlExpr& e = unparenthesised(*todo.back());
    todo.pop_back();
    auto* b = e.as<sql::SqlExpr::BinaryOp>();
    if (!b) continue;
    if (b->op == sql::BinaryOperator::And) {
      todo.push_back(&*b->left);
      todo.push_back(&*b->right);
      continue;
    }
    if (b->op != sql::BinaryOperator::Lt && b->op != sql::BinaryOperator::Le && b->op != sql::BinaryOperator::Gt &&
        b->op != sql::BinaryOperator::Ge && b->op != sql::BinaryOperator::Eq)
      continue;
    if (auto c = call_of(*b->left); c) {
      if (auto n = number_literal(*b->right)) out.push_back({*c, b->op, *n});
    } else if (auto c2 = call_of(*b->right); c2) {
      if (auto n = number_literal(*b->left)) out.push_back({*c2, mirrored(b->op), *n});
    }
  }
  return out;
}

// An aggregate's value in one group as groups_batch gives it: none for
// NULL; an integer, or a double.
struct CellValue {
  bool null = false, is_int = false;
  __int128 i = 0;
  double d = 0;
};

template <class T>
bool holds(sql::BinaryOperator op, T a, T b) {
  switch (op) {
    case sql::BinaryOperator::Lt: return a < b;
    case sql::BinaryOperator::Le: return a <= b;
    case sql::BinaryOperator::Gt: return a > b;
    case sql::BinaryOperator::Ge: return a >= b;
    default: return a == b;
  }
}

// False only when the test surely fails: a NULL fails every comparison; a
// NaN, or an integer and a double beyond 2^53 (where a comparison could
// round), are kept for the evaluator to judge.
bool may_pass(const CellValue& v, const HavingTest& t) {
  constexpr __int128 kExact = __int128{1} << 53;
  if (v.null) return false;
  if (v.is_int && t.bound.is_int) return holds<__int128>(t.op, v.i, t.bound.i);
  if (!v.is_int && std::isnan(v.d)) return true;
  if (v.is_int) {
    if (v.i > kExact || v.i < -kExact) return true;
    return holds<double>(t.op, static_cast<double>(v.i), t.bound.d);
  }
  if (t.bound.is_int) {
    if (t.bound.i > kExact || t.bound.i < -kExact) return true;
    return holds<double>(t.op, v.d, static_cast<double>(t.bound.i));
  }
  return holds<double>(t.op, v.d, t.bound.d);
}

// The groups a HAVING conjunct of an aggregate against a number literal
// surely drops, told to the scan so that it leaves them out and the batch
// holds only groups the HAVING may keep; it still runs on those, so the
// answer is the same. None without such a conjunct. A group whose integer
// sum passes 64 bits is kept: the route declines on it, as it must whichever
// groups carry it.
storage::GroupKeep having_keep(const AggregationPlan& plan, const CallSlots& slots) {
  if (!plan.having) return {};
  std::vector<HavingTest> tests;
  for (const HavingTest& t : having_tests(*plan.having, plan))
    if (plan.calls.calls()[t.call].func != AggFunc::Avg) tests.push_back(t);
  if (tests.empty()) return {};
  std::vector<AggFunc> funcs;
  for (const auto& call : plan.calls.calls()) funcs.push_back(call.func);
  return [tests, funcs, slot_of_call = slots.slot_of_call](uint64_t rows, std::span<const storage::GroupTotals> totals,
                                                          std::span<const uint8_t> floats) {
    for (size_t c = 0; c < funcs.size(); ++c) {
      const auto slot = slot_of_call[c];
      if (funcs[c] == AggFunc::Sum && slot && !floats[*slot] &&
          (totals[*slot].int_sum > INT64_MAX || totals[*slot].int_sum < INT64_MIN))
        return true;
    }
    for (const HavingTest& t : tests) {
      const auto slot = slot_of_call[t.call];
      CellValue v;
      if (funcs[t.call] == AggFunc::Count) {
        v.is_int = true;
        v.i = static_cast<__int128>(slot ? totals[*slot].non_null : rows);
      } else {
        const storage::GroupTotals& g = totals[*slot];
        v.null = g.non_null == 0;
        v.is_int = floats[*slot] == 0;
        const bool max = funcs[t.call] == AggFunc::Max;
        if (funcs[t.call] == AggFunc::Sum) {
          v.i = g.int_sum;
          v.d = g.float_sum;
        } else {
          v.i = max ? g.int_max : g.int_min;
          v.d = max ? g.float_max : g.float_min;
        }
      }
      if (!may_pass(v, t)) return false;
    }
    return true;
  };
}

}  // namespace

bool is_bucket_case(const sql::SqlExpr& e) { return case_buckets(e).has_value(); }

FastPath<ExecutionResult> numeric_group_by(const BoundSelect& bound, const sql::SelectStatement& stmt) {
  if (!stmt.joins.empty() || stmt.distinct || stmt.distinct_on) return not_applicable;
  storage::TableStorage& table = *bound.table.storage;
  std::vector<storage::NumericRowRange> where;
  // A WHERE of other forms than integer ranges: through the scan's row bitmaps.
  std::optional<storage::ScanFilter> filter;
  if (stmt.where_clause) {
    filter = exact_scan_filter(table, *stmt.where_clause, bound.table.names);
    if (!filter) return not_applicable;
    filter = split_ranges(bound, std::move(*filter), where);
  }
  if (has_window_item(stmt)) return not_applicable;
  auto key = key_shape(bound, stmt);
  if (!key) return not_applicable;
  // A GROUP BY name that is no column of the table names a select item.
  if (!bound.column(key->column).type) return not_applicable;
  if (!key->divisor.empty() && !bound.column(key->divisor).type) return not_applicable;

  auto plan = plan_aggregation(stmt);
  if (!plan.ok()) return not_applicable;
  auto slots = call_slots(plan.value());
  if (!slots) return not_applicable;
  GroupReadable readable;
  readable.names.insert(key->column);
  if (!key->divisor.empty()) readable.names.insert(key->divisor);
  if (key->modulus > 0 || !key->divisor.empty()) readable.names.insert(stmt.group_by[0]);
  for (const auto& call : plan.value().calls.calls()) readable.names.insert(call.hidden);
  if (!reads_keys_and_aggregates(stmt, plan.value(), readable)) return not_applicable;

  // The merged groups are charged as they grow, as a fold charges its own.
  AggregationBudget budget = AggregationBudget::from_environment();
  const uint64_t per_group = kBytesPerGroup + sizeof(storage::NumericGroupTotals) * slots->values.size();
  uint64_t held = 0;
  auto charge = [&](uint64_t groups) -> Status {
    const uint64_t now = groups * per_group;
    if (now > held) ZARN_TRY(budget.charge(now - held));
    held = std::max(held, now);
    return ok_status();
  };
  storage::NumericGroupKey scan_key;
  scan_key.column = key->column;
  scan_key.modulus = key->modulus;
  scan_key.divisor = key->divisor;
  scan_key.bounds = key->bounds;
  scan_key.least = least_keys_wanted(stmt, *key);
  scan_key.runs = route_family_enabled("runs");
  // COUNT(*) alone by a plain key of a dense range: counted by index.
  FastPath<storage::NumericGroups> scanned = not_applicable;
  if (slots->values.empty() && where.empty() && !filter && key->modulus == 0 && key->divisor.empty() &&
      key->bounds.empty() && scan_key.least == 0)
    scanned = storage::count_dense_keys(table, key->column, charge);
  if (!scanned.applicable())
    scanned = storage::numeric_group_scan(table, scan_key, slots->values, charge, where, filter ? &*filter : nullptr,
                                          having_keep(plan.value(), *slots));
  if (!scanned.ok()) return std::move(scanned).without_value<ExecutionResult>();
  // Without groups the key's type is the general road's to tell.
  if (scanned.value().size() == 0) return not_applicable;
  auto batch = groups_batch(scanned.value(), *key, stmt, plan.value(), *slots);
  if (!batch.ok()) return std::move(batch).without_value<ExecutionResult>();

  auto answer =
      finish_aggregation(std::move(batch).value(), plan.value(), stmt, bound.table.path, GroupRoute::Auto, budget);
  if (!answer.ok()) return std::move(answer).error();
  return std::move(answer).value();
}

}  // namespace zarn::query::routes

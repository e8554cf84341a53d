// EXISTS decorrelated: a set of the inner rows' keys (a bitmap over the outer
// keys' range for one integer key), the least and greatest value per key for
// one further comparison with the outer row, the pairs of an outer row and
// the inner rows of its key for other correlated conjuncts, and several
// EXISTS over one table answered from one read of it (see decorrelation.h).
#include "query/executor/select/subqueries/decorrelation.h"

#include "query/executor/select/subqueries/decorrelation_internals.h"
#include "query/executor/select/subqueries/key_extremes.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/arrow_support.h"
#include "common/format.h"
#include "common/tasks/parallel.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/table_names.h"
#include "query/executor/expressions/evaluator.h"
#include "query/executor/joins/hashing/join_keys.h"
#include "query/executor/joins/sources/filtered_source.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

using namespace decorrelation_internals;

namespace {

// Outer rows times inner rows of their keys evaluated in one batch at most.
constexpr size_t kPairsPerBatch = size_t{1} << 20;

std::string inner_name(size_t i) { return format("__zarn_inner_{}", i); }
std::string outer_name(size_t i) { return format("__zarn_outer_{}", i); }

Result<ArrayPtr> take(const ArrayPtr& values, const std::vector<int64_t>& rows) {
  auto indices = std::make_shared<arrow::Int64Array>(static_cast<int64_t>(rows.size()), arrow::Buffer::Wrap(rows));
  arrow::compute::ExecContext ctx(memory::arrow_pool());
  ZARN_ASSIGN_OR_RETURN_ARROW(auto taken, arrow::compute::Take(values, indices, arrow::compute::TakeOptions::Defaults(), &ctx));
  return taken.make_array();
}

Result<std::shared_ptr<arrow::Int64Array>> as_int64(const arrow::Array& values) {
  ZARN_ASSIGN_OR_RETURN_ARROW(auto cast, arrow::compute::Cast(values, arrow::int64()));
  return std::static_pointer_cast<arrow::Int64Array>(cast);
}

// The outer rows' one integer key and its slots (key_extremes.h), built
// once for every EXISTS asking of the same outer keys.
struct OuterSlots {
  std::shared_ptr<arrow::Int64Array> keys;
  OuterKeySlots slots;
};

// Not applicable with the "keyextremes" family off or where the outer keys
// spread too widely for their slots.
FastPath<OuterSlots> outer_slots(const arrow::Array& outer_key) {
  if (!route_family_enabled("keyextremes")) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto keys, as_int64(outer_key));
  auto slots = OuterKeySlots::of(*keys);
  if (!slots) return not_applicable;
  append_route_detail(" (EXISTS extremes folded per outer key)");
  return OuterSlots{std::move(keys), std::move(*slots)};
}

// Per outer row, `inner op outer` asked of the least and greatest inner
// value of its key, folded per outer key on the pool's workers: the inner
// keys are never numbered.
Result<std::vector<uint8_t>> found_by_key_slots(const OuterSlots& outer, const arrow::Array& inner_key,
                                                const arrow::Array& inner_values, const arrow::BooleanArray* passes,
                                                const arrow::Array& outer_values, sql::BinaryOperator op) {
  ZARN_ASSIGN_OR_RETURN(auto keys, as_int64(inner_key));
  ZARN_ASSIGN_OR_RETURN(auto values, as_int64(inner_values));
  ZARN_ASSIGN_OR_RETURN(auto mine, as_int64(outer_values));
  return found_by_slot_extremes(outer.slots, fold_slot_extremes(outer.slots, *keys, *values, passes), *outer.keys,
                                *mine, op);
}

// Per outer row, whether some inner row of its key group stands in `op` to
// the row's outer value, from the least and greatest inner value per group.
// Rows `passes` marks false (when given) and NULL values take no part in
// either extreme; a group whose values are all NULL, a NULL outer value or
// key find nothing.
Result<std::vector<uint8_t>> found_by_extremes(const KeyGroups& grouped, const arrow::Array& values_in,
                                               const arrow::BooleanArray* passes, const arrow::Array& outer_values,
                                               sql::BinaryOperator op) {
  ZARN_ASSIGN_OR_RETURN_ARROW(auto values_cast, arrow::compute::Cast(values_in, arrow::int64()));
  ZARN_ASSIGN_OR_RETURN_ARROW(auto outer_cast, arrow::compute::Cast(outer_values, arrow::int64()));
  const auto& values = static_cast<const arrow::Int64Array&>(*values_cast);
  const auto& outer = static_cast<const arrow::Int64Array&>(*outer_cast);
  const size_t groups = static_cast<size_t>(grouped.count);
  std::vector<int64_t> low(groups, std::numeric_limits<int64_t>::max());
  std::vector<int64_t> high(groups, std::numeric_limits<int64_t>::min());
  std::vector<uint8_t> seen(groups, 0);
  for (int64_t i = 0; i < values.length(); ++i) {
    const int32_t g = grouped.inner[static_cast<size_t>(i)];
    if (g < 0 || values.IsNull(i) || (passes && !(passes->IsValid(i) && passes->Value(i)))) continue;
    const int64_t v = values.Value(i);
    const size_t at = static_cast<size_t>(g);
    seen[at] = 1;
    low[at] = std::min(low[at], v);
    high[at] = std::max(high[at], v);
  }
  std::vector<uint8_t> found(static_cast<size_t>(outer.length()), 0);
  for (int64_t i = 0; i < outer.length(); ++i) {
    const int32_t g = grouped.outer[static_cast<size_t>(i)];
    if (g < 0 || !seen[static_cast<size_t>(g)] || outer.IsNull(i)) continue;
    found[static_cast<size_t>(i)] =
        extreme_hit(low[static_cast<size_t>(g)], high[static_cast<size_t>(g)], outer.Value(i), op);
  }
  return found;
}

// The least and greatest value of an integer column per key, folded over
// the rows of the outer keys as they are read (no grouped statement), then
// `inner op outer` asked of one of them (both for <>): integer keys and
// columns on both sides only. NULL values take no part in either extreme; a
// key whose values are all NULL, a NULL outer value or key find nothing.
FastPath<std::vector<uint8_t>> exists_by_integer_extremes(const CorrelatedSubquery& sub, const Split& split,
                                                          const std::string& column, sql::BinaryOperator op,
                                                          const arrow::Array& outer_values) {
  for (const auto& k : split.outer_keys)
    if (!narrow_integer(*k->type())) return not_applicable;
  std::vector<sql::SelectColumn> items;
  items.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{column, inner_name(0)}});
  ZARN_ASSIGN_OR_RETURN(Batch rows, run_inner(sub, split, inner_read(sub.stmt, split, std::move(items)), true));
  const size_t keys = split.inner_keys.size();
  const ArrayPtr& values_in = rows->column(static_cast<int>(keys));
  if (!narrow_integer(*values_in->type())) return not_applicable;
  for (size_t k = 0; k < keys; ++k)
    if (!narrow_integer(*rows->column(static_cast<int>(k))->type())) return not_applicable;
  if (keys == 1) {
    FastPath<OuterSlots> slots = outer_slots(*split.outer_keys[0]);
    if (slots.is_error()) return std::move(slots).error();
    if (slots.ok()) {
      ZARN_ASSIGN_OR_RETURN(auto found, found_by_key_slots(slots.value(), *rows->column(0), *values_in, nullptr,
                                                           outer_values, op));
      return found;
    }
  }
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*rows, keys), split.outer_keys));
  if (!grouped) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto found, found_by_extremes(*grouped, *values_in, nullptr, outer_values, op));
  return found;
}

// EXISTS whose one other correlated conjunct compares an inner column with
// an outer one (l2.l_suppkey <> l1.l_suppkey): some inner row of the key
// passes exactly when the key's least or greatest value does (both for
// <>), so the statement runs grouped by the keys with MIN and MAX of the
// column and no row is paired. Floats are left to the pairs: a NaN is the
// greatest value and compares false.
// The one correlated conjunct that compares an inner column with an outer
// one, read as `inner op outer`.
struct ColumnsCompared {
  const SqlExpr::Column* inner;
  const SqlExpr::Column* outer;
  sql::BinaryOperator op;
};

std::optional<ColumnsCompared> columns_compared(const CorrelatedSubquery& sub, const Split& split) {
  if (split.residual.size() != 1) return std::nullopt;
  const auto* cmp = split.residual[0]->as<SqlExpr::BinaryOp>();
  if (!cmp) return std::nullopt;
  sql::BinaryOperator op = cmp->op;
  const auto* l = cmp->left->as<SqlExpr::Column>();
  const auto* r = cmp->right->as<SqlExpr::Column>();
  if (!l || !r || listed(sub.outer_refs, l->name) == listed(sub.outer_refs, r->name)) return std::nullopt;
  const bool inner_left = listed(sub.outer_refs, r->name);
  if (!inner_left) {
    // x < s reads as s > x.
    switch (op) {
      case sql::BinaryOperator::Lt: op = sql::BinaryOperator::Gt; break;
      case sql::BinaryOperator::Le: op = sql::BinaryOperator::Ge; break;
      case sql::BinaryOperator::Gt: op = sql::BinaryOperator::Lt; break;
      case sql::BinaryOperator::Ge: op = sql::BinaryOperator::Le; break;
      default: break;
    }
  }
  return ColumnsCompared{inner_left ? l : r, inner_left ? r : l, op};
}

FastPath<std::vector<uint8_t>> exists_by_extremes(const CorrelatedSubquery& sub, const Split& split) {
  const auto compared = columns_compared(sub, split);
  if (!compared) return not_applicable;
  const auto* inner = compared->inner;
  const auto* outer = compared->outer;
  const sql::BinaryOperator op = compared->op;
  const bool by_min = op == sql::BinaryOperator::Lt || op == sql::BinaryOperator::Le;
  const bool by_max = op == sql::BinaryOperator::Gt || op == sql::BinaryOperator::Ge;
  if (!by_min && !by_max && op != sql::BinaryOperator::NotEq) return not_applicable;
  auto outer_values = outer_column(sub.outer, trim_double_quotes(outer->name));
  if (!outer_values) return not_applicable;

  const std::string column(trim_double_quotes(inner->name));
  if (narrow_integer(*outer_values->type())) {
    FastPath<std::vector<uint8_t>> folded = exists_by_integer_extremes(sub, split, column, op, *outer_values);
    if (folded.applicable()) return folded;
  }
  std::vector<sql::SelectColumn> items;
  items.push_back(sql::SelectColumn{sql::SelectColumn::Aggregate{sql::AggregateFunction::Min, column, false, inner_name(0)}});
  items.push_back(sql::SelectColumn{sql::SelectColumn::Aggregate{sql::AggregateFunction::Max, column, false, inner_name(1)}});
  sql::SelectStatement read = inner_read(sub.stmt, split, std::move(items));
  for (const auto& k : split.inner_keys) {
    read.group_by.push_back(k);
    read.group_by_exprs.emplace_back(std::nullopt);
  }
  const size_t keys = split.inner_keys.size();
  ZARN_ASSIGN_OR_RETURN(Batch rows, run_inner(sub, split, read));
  const auto& type = *rows->column(static_cast<int>(keys))->type();
  const bool ordered = arrow::is_integer(type.id()) || type.id() == arrow::Type::DATE32 ||
                       type.id() == arrow::Type::DATE64 || type.id() == arrow::Type::TIMESTAMP;
  if (!ordered) return not_applicable;
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*rows, keys), split.outer_keys));
  if (!grouped) return not_applicable;
  std::vector<int64_t> row_of(static_cast<size_t>(grouped->count), -1);
  for (size_t i = 0; i < grouped->inner.size(); ++i) {
    const int32_t g = grouped->inner[i];
    if (g < 0) continue;
    if (row_of[static_cast<size_t>(g)] >= 0) return not_applicable;  // groups `=` joins
    row_of[static_cast<size_t>(g)] = static_cast<int64_t>(i);
  }
  const int64_t n = sub.outer.num_rows();
  arrow::Int64Builder picks(memory::arrow_pool());
  for (int64_t i = 0; i < n; ++i) {
    const int32_t g = grouped->outer[static_cast<size_t>(i)];
    ZARN_TRY_ARROW(g < 0 ? picks.AppendNull() : picks.Append(row_of[static_cast<size_t>(g)]));
  }
  std::shared_ptr<arrow::Array> pick_array;
  ZARN_TRY_ARROW(picks.Finish(&pick_array));
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  for (int c = 0; c < 2; ++c) {
    ZARN_ASSIGN_OR_RETURN_ARROW(auto taken, arrow::compute::Take(rows->column(static_cast<int>(keys) + c), pick_array));
    fields.push_back(arrow::field(inner_name(static_cast<size_t>(c)), taken.make_array()->type(), true));
    columns.push_back(taken.make_array());
  }
  fields.push_back(arrow::field(outer_name(0), outer_values->type(), true));
  columns.push_back(outer_values);
  auto batch = arrow::RecordBatch::Make(arrow::schema(fields), n, columns);
  auto compare = [&](size_t extreme) {
    return SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(SqlExpr(SqlExpr::Column{inner_name(extreme)})), op,
                                     SqlExpr::Ptr(SqlExpr(SqlExpr::Column{outer_name(0)}))});
  };
  SqlExpr cond = by_min ? compare(0)
                 : by_max ? compare(1)
                          : SqlExpr(SqlExpr::BinaryOp{SqlExpr::Ptr(compare(0)), sql::BinaryOperator::Or,
                                                      SqlExpr::Ptr(compare(1))});
  ZARN_ASSIGN_OR_RETURN(auto mask, evaluate_predicate(*batch, cond));
  std::vector<uint8_t> found(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) found[static_cast<size_t>(i)] = mask->IsValid(i) && mask->Value(i);
  return found;
}

// EXISTS whose other correlated conjuncts are evaluated once over the pairs
// of each outer row and the inner rows of its key.
FastPath<std::vector<uint8_t>> exists_with_residual(const CorrelatedSubquery& sub, const Split& split) {
  SqlExpr cond = *joins::and_all(split.residual);
  std::vector<std::string> inner_cols, outer_cols;
  auto slot = [](std::vector<std::string>& names, std::string_view name) {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    names.emplace_back(name);
    return names.size() - 1;
  };
  for_each_column_name(cond, [&](std::string& written) {
    std::string_view name = trim_double_quotes(written);
    if (listed(sub.outer_refs, name))
      written = outer_name(slot(outer_cols, name));
    else
      written = inner_name(slot(inner_cols, name));
  });
  std::vector<ArrayPtr> outer_values;
  for (const auto& name : outer_cols) {
    auto values = outer_column(sub.outer, name);
    if (!values) return not_applicable;
    outer_values.push_back(std::move(values));
  }
  std::vector<sql::SelectColumn> items;
  for (size_t i = 0; i < inner_cols.size(); ++i)
    items.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{inner_cols[i], inner_name(i)}});
  ZARN_ASSIGN_OR_RETURN(Batch read, run_inner(sub, split, inner_read(sub.stmt, split, std::move(items)), true));
  const size_t keys = split.inner_keys.size();
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*read, keys), split.outer_keys));
  if (!grouped) return not_applicable;
  // The inner rows of each key, in row order.
  std::vector<int64_t> starts(static_cast<size_t>(grouped->count) + 1, 0), rows;
  for (int32_t g : grouped->inner)
    if (g >= 0) ++starts[static_cast<size_t>(g) + 1];
  for (size_t g = 1; g < starts.size(); ++g) starts[g] += starts[g - 1];
  rows.resize(static_cast<size_t>(starts.back()));
  {
    std::vector<int64_t> next(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < grouped->inner.size(); ++i)
      if (int32_t g = grouped->inner[i]; g >= 0) rows[static_cast<size_t>(next[static_cast<size_t>(g)]++)] = static_cast<int64_t>(i);
  }

  const int64_t n = sub.outer.num_rows();
  std::vector<uint8_t> found(static_cast<size_t>(n), 0);
  std::vector<int64_t> pair_outer, pair_inner;
  auto evaluate_pairs = [&]() -> Status {
    if (pair_outer.empty()) return ok_status();
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    for (size_t i = 0; i < outer_values.size(); ++i) {
      ZARN_ASSIGN_OR_RETURN(auto c, take(outer_values[i], pair_outer));
      fields.push_back(arrow::field(outer_name(i), c->type(), true));
      columns.push_back(std::move(c));
    }
    for (size_t i = 0; i < inner_cols.size(); ++i) {
      ZARN_ASSIGN_OR_RETURN(auto c, take(read->column(static_cast<int>(keys + i)), pair_inner));
      fields.push_back(arrow::field(inner_name(i), c->type(), true));
      columns.push_back(std::move(c));
    }
    auto pairs = arrow::RecordBatch::Make(arrow::schema(fields), static_cast<int64_t>(pair_outer.size()), columns);
    ZARN_ASSIGN_OR_RETURN(auto mask, evaluate_predicate(*pairs, cond));
    for (int64_t p = 0; p < mask->length(); ++p)
      if (mask->IsValid(p) && mask->Value(p)) found[static_cast<size_t>(pair_outer[static_cast<size_t>(p)])] = 1;
    pair_outer.clear();
    pair_inner.clear();
    return ok_status();
  };
  for (int64_t row = 0; row < n; ++row) {
    const int32_t g = grouped->outer[static_cast<size_t>(row)];
    if (g < 0) continue;
    for (int64_t k = starts[static_cast<size_t>(g)]; k < starts[static_cast<size_t>(g) + 1]; ++k) {
      pair_outer.push_back(row);
      pair_inner.push_back(rows[static_cast<size_t>(k)]);
    }
    if (pair_outer.size() >= kPairsPerBatch) ZARN_TRY(evaluate_pairs());
  }
  ZARN_TRY(evaluate_pairs());
  return found;
}

// An EXISTS whose rows are kept apart by nothing but its WHERE, its select
// list not evaluated: only items that cannot fail qualify.
bool exists_shape(const CorrelatedSubquery& sub) {
  const auto& s = sub.stmt;
  if (!s.group_by.empty() || s.having || s.limit || s.offset || !s.order_by.empty()) return false;
  for (const auto& item : s.columns) {
    const auto* e = item.as<sql::SelectColumn::Expression>();
    const bool quiet = item.as<sql::SelectColumn::All>() || (e && e->expr.is<SqlExpr::Literal>()) ||
                       (item.as<sql::SelectColumn::Column>() &&
                        std::find(sub.inner_columns.begin(), sub.inner_columns.end(),
                                  trim_double_quotes(item.as<sql::SelectColumn::Column>()->name)) !=
                            sub.inner_columns.end());
    if (!quiet) return false;
  }
  return true;
}

// The expression with its own table's qualifier dropped from its column
// names; none when one names another qualifier.
std::optional<SqlExpr> unqualified(const SqlExpr& e, std::string_view own) {
  SqlExpr out = e;
  bool ok = true;
  for_each_column_name(out, [&](std::string& written) {
    std::string_view name = trim_double_quotes(written);
    if (size_t dot = name.rfind('.'); dot != std::string_view::npos) {
      if (name.substr(0, dot) != own) ok = false;
      written = std::string(name.substr(dot + 1));
    }
  });
  if (!ok) return std::nullopt;
  return out;
}

// A comparison of columns and literals, or an AND of them: a test that a
// row read for another subquery too can take without raising an error its
// own road would not have met.
bool plain_comparison(const SqlExpr& e) {
  if (const auto* p = e.as<SqlExpr::Paren>()) return plain_comparison(*p->expr);
  const auto* b = e.as<SqlExpr::BinaryOp>();
  if (!b) return false;
  if (b->op == sql::BinaryOperator::And) return plain_comparison(*b->left) && plain_comparison(*b->right);
  auto operand = [](const SqlExpr& x) { return x.is<SqlExpr::Column>() || x.is<SqlExpr::Literal>(); };
  switch (b->op) {
    case sql::BinaryOperator::Eq: case sql::BinaryOperator::NotEq: case sql::BinaryOperator::Lt:
    case sql::BinaryOperator::Le: case sql::BinaryOperator::Gt: case sql::BinaryOperator::Ge:
      return operand(*b->left) && operand(*b->right);
    default: return false;
  }
}

// Whether every conjunct of `e` compares two columns (l_receiptdate >
// l_commitdate): a test the scan can flag each row with.
bool columns_only(const SqlExpr& e) {
  for (const auto& c : joins::split_conjuncts(e)) {
    const auto* b = c.as<SqlExpr::BinaryOp>();
    if (!b || b->op == sql::BinaryOperator::And || !b->left->is<SqlExpr::Column>() || !b->right->is<SqlExpr::Column>())
      return false;
  }
  return true;
}

// One EXISTS of the extremes' shape, as read together with others: its
// links, its comparison with the outer row, and its conjuncts free of the
// outer row, its own table's qualifier dropped.
struct ExtremesExists {
  Split split;
  std::vector<std::string> keys;   // unqualified
  std::string column;              // the compared inner column, unqualified
  sql::BinaryOperator op;          // inner op outer
  ArrayPtr outer_values;
  std::vector<SqlExpr> plain;      // unqualified
};

std::optional<ExtremesExists> extremes_exists(const CorrelatedSubquery& sub) {
  const auto* table = sub.stmt.from ? sub.stmt.from->as<sql::FromItem::Table>() : nullptr;
  if (!table || !sub.stmt.joins.empty() || !exists_shape(sub)) return std::nullopt;
  const std::string own = table->alias.value_or(table->table);
  auto split = split_of(sub);
  if (!split) return std::nullopt;
  for (const auto& k : split->outer_keys)
    if (!narrow_integer(*k->type())) return std::nullopt;
  const auto compared = columns_compared(sub, *split);
  if (!compared) return std::nullopt;
  const sql::BinaryOperator op = compared->op;
  if (op != sql::BinaryOperator::Lt && op != sql::BinaryOperator::Le && op != sql::BinaryOperator::Gt &&
      op != sql::BinaryOperator::Ge && op != sql::BinaryOperator::NotEq)
    return std::nullopt;
  ExtremesExists out{std::move(*split), {}, {}, op, {}, {}};
  out.outer_values = outer_column(sub.outer, trim_double_quotes(compared->outer->name));
  if (!out.outer_values || !narrow_integer(*out.outer_values->type())) return std::nullopt;
  auto column = unqualified(SqlExpr(SqlExpr::Column{compared->inner->name}), own);
  if (!column) return std::nullopt;
  out.column = column->as<SqlExpr::Column>()->name;
  for (const auto& k : out.split.inner_keys) {
    auto key = unqualified(SqlExpr(SqlExpr::Column{k}), own);
    if (!key) return std::nullopt;
    out.keys.push_back(key->as<SqlExpr::Column>()->name);
  }
  for (const SqlExpr* c : out.split.plain) {
    auto bare = unqualified(*c, own);
    if (!bare) return std::nullopt;
    out.plain.push_back(std::move(*bare));
  }
  return out;
}

}  // namespace

FastPath<std::vector<std::vector<uint8_t>>> decorrelated_exists_together(const std::vector<CorrelatedSubquery>& subs) {
  if (subs.size() < 2) return not_applicable;
  std::vector<ExtremesExists> each;
  for (const auto& sub : subs) {
    auto e = extremes_exists(sub);
    if (!e) return not_applicable;
    each.push_back(std::move(*e));
  }
  // One table, one outer batch, the same links.
  const auto& table = *subs[0].stmt.from->as<sql::FromItem::Table>();
  for (size_t j = 1; j < subs.size(); ++j) {
    if (subs[j].stmt.from->as<sql::FromItem::Table>()->table != table.table || &subs[j].outer != &subs[0].outer ||
        each[j].keys != each[0].keys)
      return not_applicable;
    for (size_t k = 0; k < each[0].split.outer_keys.size(); ++k) {
      const auto &a = each[0].split.outer_keys[k], &b = each[j].split.outer_keys[k];
      if (a != b && !a->Equals(*b)) return not_applicable;
    }
  }
  // Read once under the conjuncts all share; the rest of each becomes a
  // column of whether the row passes them.
  std::vector<std::string> texts0;
  for (const auto& c : each[0].plain) texts0.push_back(sql::expr_text(c));
  std::vector<SqlExpr> common;
  for (size_t i = 0; i < texts0.size(); ++i) {
    const bool everywhere = std::all_of(each.begin() + 1, each.end(), [&](const ExtremesExists& e) {
      return std::any_of(e.plain.begin(), e.plain.end(), [&](const SqlExpr& c) { return sql::expr_text(c) == texts0[i]; });
    });
    if (everywhere && std::none_of(common.begin(), common.end(), [&](const SqlExpr& c) { return sql::expr_text(c) == texts0[i]; }))
      common.push_back(each[0].plain[i]);
  }
  auto is_common = [&](const SqlExpr& c) {
    return std::any_of(common.begin(), common.end(), [&](const SqlExpr& x) { return sql::expr_text(x) == sql::expr_text(c); });
  };
  sql::SelectStatement read;
  read.from = sql::FromItem(sql::FromItem::Table{table.table, std::nullopt});
  read.where_clause = joins::and_all(common);
  for (size_t k = 0; k < each[0].keys.size(); ++k)
    read.columns.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{each[0].keys[k], key_name(k)}});
  std::vector<int> value_column(each.size()), pass_column(each.size(), -1);
  // The same read with each rest that compares two columns alone taken by
  // the scan as a flag: the compared columns (dates as text) are then
  // never built for the rows read.
  sql::SelectStatement flagged_read = read;
  std::vector<PassFlag> flags;
  for (size_t j = 0; j < each.size(); ++j) {
    value_column[j] = static_cast<int>(read.columns.size());
    read.columns.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{each[j].column, inner_name(j)}});
    flagged_read.columns.push_back(read.columns.back());
    std::vector<SqlExpr> rest;
    for (const auto& c : each[j].plain)
      if (!is_common(c)) rest.push_back(c);
    if (rest.empty()) continue;
    for (const auto& c : rest)
      if (!plain_comparison(c)) return not_applicable;
    pass_column[j] = static_cast<int>(read.columns.size());
    const std::string pass = format("__zarn_pass_{}", j);
    SqlExpr condition = *joins::and_all(std::move(rest));
    if (columns_only(condition)) {
      flags.push_back({format("__zarn_flag_{}", j), condition});
      flagged_read.columns.push_back(sql::SelectColumn{sql::SelectColumn::ColumnAlias{flags.back().name, pass}});
    } else {
      flagged_read.columns.push_back(sql::SelectColumn{sql::SelectColumn::Expression{condition, pass}});
    }
    read.columns.push_back(sql::SelectColumn{sql::SelectColumn::Expression{std::move(condition), pass}});
  }
  // The read as the first subquery's, over its table unqualified.
  sql::SelectStatement from_only;
  from_only.from = read.from;
  Split split;
  for (const auto& c : common) split.plain.push_back(&c);
  split.inner_keys = each[0].keys;
  split.outer_keys = each[0].split.outer_keys;
  const CorrelatedSubquery first{from_only, subs[0].outer, subs[0].outer_refs, subs[0].inner_columns,
                                 subs[0].table_path};
  FastPath<Batch> by_flags = run_inner_flagged(first, split, flagged_read, flags);
  if (by_flags.is_error()) return std::move(by_flags).error();
  Batch rows;
  if (by_flags.ok()) {
    rows = std::move(by_flags).value();
  } else {
    ZARN_ASSIGN_OR_RETURN(rows, run_inner(first, split, read, true));
  }
  const size_t keys = each[0].keys.size();
  if (rows->num_columns() != static_cast<int>(read.columns.size())) return not_applicable;
  for (size_t k = 0; k < keys; ++k)
    if (!narrow_integer(*rows->column(static_cast<int>(k))->type())) return not_applicable;
  std::vector<const arrow::BooleanArray*> passes(each.size(), nullptr);
  for (size_t j = 0; j < each.size(); ++j) {
    if (!narrow_integer(*rows->column(value_column[j])->type())) return not_applicable;
    if (pass_column[j] < 0) continue;
    const ArrayPtr& p = rows->column(pass_column[j]);
    if (p->type_id() != arrow::Type::BOOL) return not_applicable;
    passes[j] = static_cast<const arrow::BooleanArray*>(p.get());
  }
  // The keys numbered only where the extremes per outer key decline.
  std::optional<KeyGroups> grouped;
  FastPath<OuterSlots> slots = keys == 1 ? outer_slots(*split.outer_keys[0]) : FastPath<OuterSlots>(not_applicable);
  if (slots.is_error()) return std::move(slots).error();
  std::vector<std::vector<uint8_t>> out;
  if (slots.ok()) {
    // Every EXISTS folded in one pass over the rows read and answered in
    // one over the outer rows.
    std::vector<ArrayPtr> held;
    auto int64_of = [&](const arrow::Array& a) -> Result<const arrow::Int64Array*> {
      ZARN_ASSIGN_OR_RETURN(auto cast, as_int64(a));
      held.push_back(cast);
      return cast.get();
    };
    ZARN_ASSIGN_OR_RETURN(const arrow::Int64Array* inner_keys, int64_of(*rows->column(0)));
    std::vector<SlotMeasure> measures;
    for (size_t j = 0; j < each.size(); ++j) {
      ZARN_ASSIGN_OR_RETURN(const arrow::Int64Array* values, int64_of(*rows->column(value_column[j])));
      measures.push_back({values, passes[j]});
    }
    const std::vector<SlotExtremes> extremes = fold_slot_extremes(slots.value().slots, *inner_keys, measures);
    std::vector<SlotQuestion> questions;
    for (size_t j = 0; j < each.size(); ++j) {
      ZARN_ASSIGN_OR_RETURN(const arrow::Int64Array* mine, int64_of(*each[j].outer_values));
      questions.push_back({&extremes[j], mine, each[j].op});
    }
    return found_by_slot_extremes(slots.value().slots, *slots.value().keys, questions);
  }
  for (size_t j = 0; j < each.size(); ++j) {
    const ArrayPtr& values_in = rows->column(value_column[j]);
    const arrow::BooleanArray* pass = passes[j];
    if (!grouped) {
      ZARN_ASSIGN_OR_RETURN(grouped, group_keys(key_columns(*rows, keys), split.outer_keys));
      if (!grouped) return not_applicable;
    }
    ZARN_ASSIGN_OR_RETURN(auto found, found_by_extremes(*grouped, *values_in, pass, *each[j].outer_values, each[j].op));
    out.push_back(std::move(found));
  }
  return out;
}

namespace {

// One integer key: a bitmap over the outer keys' range marks the inner rows'
// keys (their own WHERE applied), then each outer key is tested in it, where
// grouping millions of inner rows only to learn which keys occur cost far
// more. Not applicable for other keys, or outer keys spread too widely for a
// bitmap (at most 2^26 values, or 256 a row, and 2^28 in any case).
FastPath<std::vector<uint8_t>> exists_by_key_set(const CorrelatedSubquery& sub, const Split& split) {
  if (split.inner_keys.size() != 1 || !route_family_enabled("existskeys")) return not_applicable;
  const ArrayPtr& outer = split.outer_keys[0];
  if (!narrow_integer(*outer->type())) return not_applicable;
  auto outer_ints = arrow::compute::Cast(*outer, arrow::int64());
  if (!outer_ints.ok()) return invalid_data("{}", outer_ints.status().ToString());
  const auto& keys = static_cast<const arrow::Int64Array&>(**outer_ints);
  int64_t low = std::numeric_limits<int64_t>::max(), high = std::numeric_limits<int64_t>::min();
  for (int64_t i = 0; i < keys.length(); ++i)
    if (keys.IsValid(i)) low = std::min(low, keys.Value(i)), high = std::max(high, keys.Value(i));
  const uint64_t span = low > high ? 0 : static_cast<uint64_t>(high) - static_cast<uint64_t>(low) + 1;
  if (span > (uint64_t{1} << 28) ||
      span > std::max<uint64_t>(uint64_t{1} << 26, 256 * static_cast<uint64_t>(keys.length())))
    return not_applicable;
  ZARN_ASSIGN_OR_RETURN(Batch read, run_inner(sub, split, inner_read(sub.stmt, split, {}), false, nullptr, true));
  if (!narrow_integer(*read->column(0)->type())) return not_applicable;
  auto inner_ints = arrow::compute::Cast(*read->column(0), arrow::int64());
  if (!inner_ints.ok()) return invalid_data("{}", inner_ints.status().ToString());
  const auto& inner = static_cast<const arrow::Int64Array&>(**inner_ints);
  const size_t words = (span + 63) / 64;
  const int64_t* values = inner.raw_values();
  const bool nulls = inner.null_count() > 0;
  auto mark = [&](std::vector<uint64_t>& into, int64_t from, int64_t to) {
    for (int64_t i = from; i < to; ++i) {
      const uint64_t at = static_cast<uint64_t>(values[i]) - static_cast<uint64_t>(low);
      if (at < span && (!nulls || inner.IsValid(i))) into[at >> 6] |= uint64_t{1} << (at & 63);
    }
  };
  // Millions of inner keys: marked in parts on the pool, each part in a
  // bitmap of its own (small enough to copy), the parts then joined.
  const int64_t n = inner.length();
  const size_t parts = std::min<size_t>(parallel::concurrency(), static_cast<size_t>(n >> 16));
  std::vector<std::vector<uint64_t>> marked(std::max<size_t>(parts, 1));
  if (parts >= 2 && words * parts <= (size_t{1} << 21)) {
    parallel::for_each(parts, [&](size_t p) {
      marked[p].assign(words, 0);
      mark(marked[p], n * int64_t(p) / int64_t(parts), n * int64_t(p + 1) / int64_t(parts));
    });
    for (size_t p = 1; p < parts; ++p)
      for (size_t w = 0; w < words; ++w) marked[0][w] |= marked[p][w];
  } else {
    marked[0].assign(words, 0);
    mark(marked[0], 0, n);
  }
  const std::vector<uint64_t>& bits = marked[0];
  std::vector<uint8_t> found(static_cast<size_t>(keys.length()), 0);
  for (int64_t i = 0; i < keys.length(); ++i) {
    if (!keys.IsValid(i)) continue;
    const uint64_t at = static_cast<uint64_t>(keys.Value(i)) - static_cast<uint64_t>(low);
    found[size_t(i)] = bits[at >> 6] >> (at & 63) & 1;
  }
  return found;
}

}  // namespace

FastPath<std::vector<uint8_t>> decorrelated_exists(const CorrelatedSubquery& sub) {
  if (!exists_shape(sub)) return not_applicable;
  const auto& s = sub.stmt;
  auto split = split_of(sub);
  if (!split) return not_applicable;
  if (!split->residual.empty()) {
    FastPath<std::vector<uint8_t>> by_extremes = exists_by_extremes(sub, *split);
    if (by_extremes.applicable()) return by_extremes;
    return exists_with_residual(sub, *split);
  }
  FastPath<std::vector<uint8_t>> by_key_set = exists_by_key_set(sub, *split);
  if (by_key_set.applicable()) return by_key_set;
  // Each key once: grouped by one key, the grouping kernels answer.
  sql::SelectStatement keys = inner_read(s, *split, {});
  if (split->inner_keys.size() == 1 && !scan_refuses_where(*split)) {
    keys.group_by.push_back(split->inner_keys[0]);
    keys.group_by_exprs.emplace_back(std::nullopt);
  }
  ZARN_ASSIGN_OR_RETURN(Batch read, run_inner(sub, *split, keys));
  ZARN_ASSIGN_OR_RETURN(auto grouped, group_keys(key_columns(*read, split->inner_keys.size()), split->outer_keys));
  if (!grouped) return not_applicable;
  std::vector<uint8_t> found(grouped->outer.size());
  for (size_t i = 0; i < found.size(); ++i) found[i] = grouped->outer[i] >= 0;
  return found;
}

}  // namespace zarn::query

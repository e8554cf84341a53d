/*
 * Collects the aggregate calls of a statement into one list and hands back the hidden column that
 * will hold each result. Select items enter through `add_item`, expression trees through `rewrite`
 * and ORDER BY text through `add_label`; new calls from all three end in `add`, which recognises a
 * repeat by its text key. The entry points therefore have to spell the key of the same call
 * identically, or it is computed twice. Nothing is evaluated here: the executor reads the list
 * through `calls()`.
 */
#include "query/executor/aggregation/aggregate_calls.h"

#include <cctype>

#include "common/ascii.h"
#include "common/format.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/select_shape.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

namespace {

AggFunc agg_func(sql::AggregateFunction f) {
  switch (f) {
    case sql::AggregateFunction::Count: return AggFunc::Count;
    case sql::AggregateFunction::Sum: return AggFunc::Sum;
    case sql::AggregateFunction::Avg: return AggFunc::Avg;
    case sql::AggregateFunction::Min: return AggFunc::Min;
    case sql::AggregateFunction::Max: return AggFunc::Max;
  }
  // Reached only by a value outside the enumerators above, which then counts as COUNT.
  return AggFunc::Count;
}

std::optional<sql::AggregateFunction> sql_func(std::string_view name) {
  using F = sql::AggregateFunction;
  for (F f : {F::Count, F::Sum, F::Avg, F::Min, F::Max})
    if (iequals_ascii(name, sql::aggregate_function_name(f))) return f;
  return std::nullopt;
}

std::optional<AggFunc> extended_function(std::string_view name) {
  if (iequals_ascii(name, "COLLECT_SET")) return AggFunc::CollectSet;
  if (iequals_ascii(name, "COLLECT_LIST")) return AggFunc::CollectList;
  if (iequals_ascii(name, "PERCENTILE_APPROX")) return AggFunc::Percentile;
  return std::nullopt;
}

// COUNT's argument texts that are literals: a number, a quoted text, true or
// false count every row; null counts none.
bool is_literal_text(std::string_view t) {
  // The cast matters: `std::isdigit` is undefined for a negative char, which a non-ASCII byte can
  // be. Only the first character is tested for numbers and quoted texts.
  return !t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) || t[0] == '\'' || t == "true" ||
                        t == "false" || t == "null");
}

}  // namespace

bool is_foldable_call(const AggregateCall& call) {
  // COUNT(NULL) carries no argument, just like COUNT(*), so without this test it would pass as a
  // plain row count.
  if (call.distinct || call.counts_nothing) return false;
  switch (call.func) {
    case AggFunc::Count: return true;
    case AggFunc::Sum:
    case AggFunc::Avg:
    case AggFunc::Min:
    case AggFunc::Max: return call.arg.has_value();
    default: return false;
  }
}

std::string aggregate_display_name(sql::AggregateFunction func, const std::optional<std::string>& column,
                                   bool distinct) {
  return format("{}({}{})", sql::aggregate_function_name(func), distinct ? "DISTINCT " : "",
                column ? *column : std::string("*"));
}

std::string AggregateCalls::add(AggregateCall call, const std::string& key) {
  // `keys_` and `calls_` run in parallel, so an index found in one is valid in the other. A
  // repeated key drops the new call, and the display of the first one stays.
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return calls_[i].hidden;
  // The number is the call's index, read before the push: the first call gets `__zarn_agg_0`.
  call.hidden = format("__zarn_agg_{}", calls_.size());
  keys_.push_back(key);
  calls_.push_back(std::move(call));
  return calls_.back().hidden;
}

std::string AggregateCalls::add_item(const sql::SelectColumn::Aggregate& item) {
  AggregateCall call;
  call.func = agg_func(item.func);
  call.distinct = item.distinct;
  call.display = aggregate_display_name(item.func, item.column, item.distinct);
  std::string key;
  const std::string_view text = item.column ? std::string_view(*item.column) : std::string_view("*");
  if (text == "*" || (call.func == AggFunc::Count && is_literal_text(text))) {
    call.counts_nothing = text == "null";
    // Gives "COUNT(*)|", the very key `rewrite` writes out for COUNT(*), so a select item and a
    // HAVING clause share one column.
    key = format("{}|{}", call.counts_nothing ? "COUNT(NULL)" : "COUNT(*)", "");
    call.distinct = false;
  } else {
    // The qualifier stays: over a join, a.v and b.v are different columns
    // (the column lookup still finds t.v as v in a single table).
    std::string name(trim_double_quotes(text));
    call.arg = sql::SqlExpr(sql::SqlExpr::Column{name});
    // For example "SUM||v", or "COUNT|D|v" with DISTINCT. Quotes are already stripped from the
    // name, as `rewrite` does for a plain column.
    key = format("{}|{}|{}", sql::aggregate_function_name(item.func), item.distinct ? "D" : "", name);
  }
  return add(std::move(call), key);
}

std::optional<std::string> AggregateCalls::add_label(std::string_view text) {
  // Displays of known calls are tried first, ignoring ASCII case, so a label can also find calls
  // that the parsing below does not recognise, such as COLLECT_SET.
  for (const auto& c : calls_)
    if (iequals_ascii(c.display, text)) return c.hidden;
  const size_t open = text.find('(');
  // An empty text has no parenthesis and returns before `back()` is called on it.
  if (open == std::string_view::npos || text.back() != ')') return std::nullopt;
  auto func = sql_func(text.substr(0, open));
  if (!func) return std::nullopt;
  // For "SUM(x)", `open` is 3 and the length is 6, so one character from position 4 is taken: "x".
  // The closing parenthesis lies after `open`, so the subtraction cannot wrap.
  std::string inner(text.substr(open + 1, text.size() - open - 2));
  std::optional<std::string> column;
  if (!inner.empty() && inner != "*") column = inner;
  return add_item(sql::SelectColumn::Aggregate{*func, column, false, std::nullopt});
}

Result<sql::SqlExpr> AggregateCalls::rewrite(const sql::SqlExpr& expr) {
  using E = sql::SqlExpr;
  // Tested before the general branch, because `sql_func` knows only the five basic functions and
  // would report these as unsupported.
  if (auto* f = expr.as<E::Function>(); f && is_aggregate_function_name(f->name) && extended_function(f->name)) {
    const std::string name = ascii_upper(f->name);
    if (f->args.empty()) return invalid_input("{} requires an argument", name);
    AggregateCall call;
    call.func = *extended_function(f->name);
    call.arg = f->args[0];
    if (f->args.size() > 1) {
      // Only a float or integer literal sets the fraction; anything else leaves the default 0.5.
      // The range is not checked here, as `percentiles_of_groups` clamps it to 0 to 1.
      if (auto* lit = f->args[1].as<E::Literal>()) {
        if (lit->value.kind() == data::ValueKind::Float64) call.fraction = lit->value.as_float64();
        if (lit->value.kind() == data::ValueKind::Int64) call.fraction = static_cast<double>(lit->value.as_int64());
      }
    }
    call.display = sql::expr_text(expr);
    // The whole call's text is the key, so percentiles of one column at different fractions stay
    // separate calls.
    const std::string key = call.display;
    return E(E::Column{add(std::move(call), key)});
  }
  if (auto* f = expr.as<E::Function>(); f && is_aggregate_function_name(f->name)) {
    // "SUM_DISTINCT" is SUM(DISTINCT ...).
    std::string_view base = f->name;
    // The suffix has 9 characters, and the length test demands something before it:
    // "count_distinct" has 14 and leaves "count".
    const bool distinct_count = base.size() > 9 && iequals_ascii(base.substr(base.size() - 9), "_DISTINCT");
    if (distinct_count) base.remove_suffix(9);
    auto func = sql_func(base);
    if (!func) return invalid_input("Unsupported aggregate function {}", ascii_upper(f->name));
    AggregateCall call;
    call.func = agg_func(*func);
    call.distinct = distinct_count;
    std::string key;
    // COUNT() is taken as COUNT(*); the other functions, and a DISTINCT count, need a real
    // argument.
    if (f->args.empty() || (f->args[0].as<E::Column>() && f->args[0].as<E::Column>()->name == "*")) {
      if (call.func != AggFunc::Count || distinct_count)
        return invalid_input("{} requires an argument", ascii_upper(f->name));
      call.display = "COUNT(*)";
      key = "COUNT(*)|";
    } else {
      call.arg = f->args[0];
      const std::string arg_text = sql::expr_text(f->args[0]);
      call.display = format("{}({}{})", sql::aggregate_function_name(*func), distinct_count ? "DISTINCT " : "", arg_text);
      std::string name = arg_text;
      // A plain column is keyed by its unquoted name to match `add_item`; any other argument, such
      // as a + b, by its expression text.
      if (auto* c = f->args[0].as<E::Column>()) name = std::string(trim_double_quotes(c->name));
      key = format("{}|{}|{}", sql::aggregate_function_name(*func), distinct_count ? "D" : "", name);
    }
    return E(E::Column{add(std::move(call), key)});
  }
  // Rebuild the node with rewritten children; subqueries stay as they are.
  E out = expr;
  Status failed = ok_status();
  for_each_child(out, [&](E& child) {
    // The callback cannot stop the walk, so after a failure the remaining children are skipped and
    // the first error is kept. Children without an aggregate or window call stay as copied.
    if (!failed.ok() || !expr_contains_aggregate_or_window(child)) return;
    auto r = rewrite(child);
    if (!r.ok()) {
      failed = std::move(r).error();
      return;
    }
    child = std::move(r).value();
  });
  if (!failed.ok()) return std::move(failed).error();
  return out;
}

}  // namespace zarn::query

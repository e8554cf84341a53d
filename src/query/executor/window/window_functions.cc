/*
 * Computes the window items of a SELECT list and builds the query's output batch around them. Each
 * item is validated first; then its rows are partitioned and sorted, and window_values returns one
 * array entry per input row. Up to that point everything stays aligned with the input batch. A
 * ROW_NUMBER bound then becomes a selection of row indices, and every output column is taken
 * through it. DISTINCT, ORDER BY and LIMIT/OFFSET follow on the finished output, in that order.
 */
#include "query/executor/window/window_functions.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <map>

#include "common/arrow_support.h"
#include "common/ascii.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/projection.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/set_operations/row_sets.h"
#include "query/executor/window/frames.h"
#include "query/executor/window/partitions.h"
#include "query/executor/window/window_values.h"
#include "query/sql_parser/expr_text.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;
using ArrayPtr = std::shared_ptr<arrow::Array>;
using W = sql::SelectColumn::WindowFunction;

// Names validate lets through, in any case. One added here also needs a branch in
// window_values.cc: a name unknown there falls through the ranking code and comes out as all
// NULLs.
constexpr std::string_view kAccepted[] = {"ROW_NUMBER", "RANK", "DENSE_RANK", "NTILE", "PERCENT_RANK", "CUME_DIST",
                                          "LAG", "LEAD", "FIRST_VALUE", "LAST_VALUE", "NTH_VALUE", "SUM", "AVG",
                                          "COUNT", "MIN", "MAX", "RUNNING_SUM"};

Status validate(const W& w) {
  bool known = false;
  for (auto name : kAccepted) known = known || iequals_ascii(w.name, name);
  if (!known) return invalid_input("Unsupported window function: {}", w.name);
  if (!w.frame) return ok_status();
  ZARN_TRY(check_frame(*w.frame, w.order_by.size(), ascii_upper(w.name)));
  using B = sql::WindowFrameBound;
  const bool cumulative = std::holds_alternative<B::UnboundedPreceding>(w.frame->start.bound) &&
                          std::holds_alternative<B::CurrentRow>(w.frame->end.bound);
  // A running total by definition: another frame would be ignored.
  if (!cumulative && iequals_ascii(w.name, "RUNNING_SUM")) {
    return invalid_input(
        "Unsupported window frame for {}: only the cumulative                              "
        "`ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW` frame is                              "
        "implemented; a bounded frame would be silently ignored",
        ascii_upper(w.name));
  }
  return ok_status();
}

// Equal PARTITION BY and ORDER BY lists give equal texts.
std::string spec_text(const W& w) {
  // Control characters end each entry, so the lists (a, b) and (ab) give different texts. A
  // written NULLS LAST differs from an omitted one even where both sort alike; that costs a second
  // sort but does not change values.
  std::string out;
  for (const auto& p : w.partition_by) out += p + '\x1f';
  out += '|';
  for (const auto& o : w.order_by) {
    // The literals are split because a and d are hex digits: joined to the escape, they would be
    // read as part of it.
    out += o.column + (o.descending ? "\x1e" "d" : "\x1e" "a");
    if (o.nulls_first) out += *o.nulls_first ? "f" : "l";
    out += '\x1f';
  }
  return out;
}

// The wrapper with its first window call replaced by the named column.
bool replace_first_window(sql::SqlExpr& e, const std::string& column) {
  // Depth first, stopping at the first match. Further window calls in the same expression are left
  // as they are, and false means there was none.
  if (e.is<sql::SqlExpr::Window>()) {
    e = sql::SqlExpr(sql::SqlExpr::Column{column});
    return true;
  }
  bool done = false;
  for_each_child(e, [&](sql::SqlExpr& c) {
    if (!done) done = replace_first_window(c, column);
  });
  return done;
}

Result<ArrayPtr> take(const ArrayPtr& array, const ArrayPtr& selection) {
  // A null selection means no row is dropped, so the array is passed on without a copy.
  if (!selection) return array;
  ZARN_TRY(ensure_arrow_compute());
  auto taken = arrow::compute::Take(*array, *selection);
  if (!taken.ok()) return invalid_data("{}", taken.status().ToString());
  return *taken;
}

// The output under construction. Fields and columns grow in step, and callers pass the same
// selection each time so that all columns end up equally long.
struct Output {
  arrow::FieldVector fields;
  arrow::ArrayVector columns;
  Status add(std::string name, const ArrayPtr& array, const ArrayPtr& selection, bool nullable = true) {
    ZARN_ASSIGN_OR_RETURN(auto column, take(array, selection));
    fields.push_back(arrow::field(std::move(name), column->type(), nullable));
    columns.push_back(std::move(column));
    return ok_status();
  }
};

// Rows whose value in the named ROW_NUMBER item lies in 1..n.
Result<ArrayPtr> row_number_selection(const sql::SelectStatement& stmt, const std::vector<ArrayPtr>& values,
                                      const std::vector<const W*>& items) {
  if (!stmt.window_row_number_limit) return ArrayPtr();
  const auto& [name, bound] = *stmt.window_row_number_limit;
  for (size_t k = 0; k < items.size(); ++k) {
    const W& w = *items[k];
    const std::string output = w.alias.value_or(ascii_lower(w.name));
    if (!iequals_ascii(w.name, "ROW_NUMBER") || !iequals_ascii(output, name)) continue;
    // values[k] belongs to items[k]. The cast holds because window_values builds ROW_NUMBER as
    // Int64.
    const auto& v = static_cast<const arrow::Int64Array&>(*values[k]);
    arrow::Int64Builder b;
    arrow::Status st;
    for (int64_t r = 0; r < v.length() && st.ok(); ++r)
      if (v.IsValid(r) && v.Value(r) >= 1 && static_cast<uint64_t>(v.Value(r)) <= bound) st = b.Append(r);
    ArrayPtr out;
    if (st.ok()) st = b.Finish(&out);
    if (!st.ok()) return invalid_data("{}", st.ToString());
    return out;
  }
  return ArrayPtr();
}

// The ROW_NUMBER bound when it alone decides which rows the output keeps
// and every window item is a ROW_NUMBER over one window: each partition
// then needs only its first rows put in order, the others get no value and
// are never shown.
std::optional<uint64_t> first_rows_only(const sql::SelectStatement& stmt, const std::vector<const W*>& items) {
  if (!stmt.window_row_number_limit) return std::nullopt;
  const auto& [name, bound] = *stmt.window_row_number_limit;
  bool named = false;
  for (const W* w : items) {
    // Any other function, or a second window, may need rows past the bound, so the partitions must
    // then stay whole.
    if (!iequals_ascii(w->name, "ROW_NUMBER") || spec_text(*w) != spec_text(*items[0])) return std::nullopt;
    named = named || iequals_ascii(w->alias.value_or(ascii_lower(w->name)), name);
  }
  if (!named) return std::nullopt;
  return bound;
}

// Also true for an expression with an aggregate or window call nested inside it, which the plain
// projection is not given.
bool holds_aggregate(const sql::SelectColumn& c) {
  if (c.as<sql::SelectColumn::Aggregate>()) return true;
  auto* e = c.as<sql::SelectColumn::Expression>();
  return e && expr_contains_aggregate_or_window(e->expr);
}

}  // namespace

bool has_window_items(const sql::SelectStatement& stmt) {
  for (const auto& c : stmt.columns)
    if (c.as<W>()) return true;
  return false;
}

std::optional<std::vector<std::string>> window_query_columns(const sql::SelectStatement& stmt) {
  auto columns = aggregation_columns(stmt);
  if (!columns) return std::nullopt;
  // What an expression around a window call reads.
  for (const auto& c : stmt.columns)
    if (const auto* w = c.as<W>(); w && w->wrapper) sql::collect_expr_columns_into(*w->wrapper, *columns);
  return columns;
}

Result<Batch> compute_window_functions(const Batch& input, const sql::SelectStatement& stmt,
                                       const std::optional<std::filesystem::path>& table_path) {
  std::vector<const W*> items;
  for (const auto& c : stmt.columns) {
    if (auto* w = c.as<W>()) {
      ZARN_TRY(validate(*w));
      items.push_back(w);
    } else if (holds_aggregate(c)) {
      // Reached only without grouping having run first.
      return unsupported("Aggregates and window functions in one select list are not supported");
    }
  }
  if (items.empty()) return invalid_input("No window function found");
  const Batch batch = input;
  const std::optional<uint64_t> first = first_rows_only(stmt, items);

  // Keyed by spec_text, so items over the same window share one partitioning and sort. The
  // first-rows cut is safe to share, since it is set only when all items have the same window.
  std::map<std::string, Partitioning> partitionings;
  std::vector<ArrayPtr> values;
  for (const W* w : items) {
    const std::string key = spec_text(*w);
    auto it = partitionings.find(key);
    if (it == partitionings.end()) {
      ZARN_ASSIGN_OR_RETURN(Partitioning p, partition_rows(batch, w->partition_by, w->order_by, first));
      it = partitionings.emplace(key, std::move(p)).first;
    }
    WindowCall call{ascii_upper(w->name), w->args, !w->order_by.empty(), w->frame};
    ZARN_ASSIGN_OR_RETURN(auto array, window_values(call, it->second, *batch));
    values.push_back(std::move(array));
  }
  ZARN_ASSIGN_OR_RETURN(ArrayPtr selection, row_number_selection(stmt, values, items));

  Output out;
  // Counts window items only, matching the order in which values was filled above.
  size_t k = 0;
  for (const auto& c : stmt.columns) {
    if (auto* w = c.as<W>()) {
      const std::string name = w->alias.value_or(ascii_lower(w->name));
      ArrayPtr array = values[k];
      if (w->wrapper) {
        // The computed values join the full batch as a temporary column, and the wrapper is
        // evaluated over it with the call replaced by that column. So ROW_NUMBER() OVER (...) + 1
        // becomes __window_value_0 + 1. The rewrite works on a copy, leaving the statement intact.
        const std::string temp = "__window_value_" + std::to_string(k);
        auto added = batch->AddColumn(batch->num_columns(), arrow::field(temp, array->type(), true), array);
        if (!added.ok()) return invalid_data("{}", added.status().ToString());
        sql::SqlExpr rewritten = *w->wrapper;
        replace_first_window(rewritten, temp);
        ZARN_ASSIGN_OR_RETURN(array, evaluate_select_expr(*added, rewritten, table_path));
      }
      ZARN_TRY(out.add(name, array, selection));
      ++k;
      continue;
    }
    // Every other item as the plain select list produces it.
    ZARN_ASSIGN_OR_RETURN(Batch projected, project_select_list(batch, {c}, table_path));
    for (int i = 0; i < projected->num_columns(); ++i) {
      std::string name = projected->schema()->field(i)->name();
      if (auto* e = c.as<sql::SelectColumn::Expression>(); e && !e->alias) name = "expression";
      ZARN_TRY(out.add(name, projected->column(i), selection));
    }
  }
  // The row count comes from the selection where there is one, since the batch still holds the
  // rows that were dropped.
  const int64_t rows = selection ? selection->length() : batch->num_rows();
  Batch result = arrow::RecordBatch::Make(arrow::schema(out.fields), rows, out.columns);
  if (stmt.distinct) {
    ZARN_ASSIGN_OR_RETURN(result, distinct_batch_rows(result));
  }
  if (!stmt.order_by.empty()) {
    // ORDER BY may name input columns the output lacks: they ride along as
    // keys and are dropped after the sort.
    const int width = result->num_columns();
    for (const auto& o : stmt.order_by) {
      std::string_view name = trim_double_quotes(o.column);
      // After DISTINCT the result's rows no longer line up with the batch, so no input column can
      // be attached to it.
      if (o.expr || result->schema()->GetFieldIndex(std::string(name)) >= 0 || stmt.distinct) continue;
      auto column = batch_column_by_name(*batch, name);
      if (!column) continue;
      // Goes through the same selection as the output columns, or its length and rows would not
      // match theirs.
      ZARN_ASSIGN_OR_RETURN(column, take(decode_dictionary_column(column), selection));
      auto added = result->AddColumn(result->num_columns(), arrow::field(std::string(name), column->type(), true), column);
      if (!added.ok()) return invalid_data("{}", added.status().ToString());
      result = *added;
    }
    ZARN_ASSIGN_OR_RETURN(result, apply_order_by_with_limit(result, stmt.order_by, row_budget(stmt), width));
    ZARN_ASSIGN_OR_RETURN(result, drop_columns_past(result, width));
  }
  // Comes last because LIMIT and OFFSET count rows of the deduplicated, sorted output.
  if (stmt.limit || stmt.offset) result = apply_limit_offset(result, stmt.limit, stmt.offset);
  return result;
}

}  // namespace zarn::query

/*
 * Runs a grouped query that also has window functions as two statements derived from the original.
 * The first keeps GROUP BY and HAVING but drops the windows, and gains hidden columns for names
 * that only the windows or ORDER BY use. Its result becomes the input of the second, where the
 * grouped items are replaced by plain references to the finished columns. The link between the two
 * is positional, so visible columns must come before hidden ones.
 */
#include "query/executor/window/grouped_windows.h"

#include <arrow/api.h>

#include <set>

#include "common/ascii.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/ordering.h"
#include "query/executor/window/window_functions.h"

namespace zarn::query {

namespace {

using C = sql::SelectColumn;

// "SUM(v)", "COUNT(*)": the aggregate an ORDER BY label names.
std::optional<C::Aggregate> aggregate_of_label(std::string_view text) {
  const size_t open = text.find('(');
  if (open == std::string_view::npos || !text.ends_with(')')) return std::nullopt;
  const std::string_view name = text.substr(0, open);
  // Takes the text between the parentheses: "SUM(v)" gives "v" and "COUNT(*)" gives "*". Empty
  // parentheses leave the aggregate without a column.
  std::string inner(text.substr(open + 1, text.size() - open - 2));
  for (auto f : {sql::AggregateFunction::Count, sql::AggregateFunction::Sum, sql::AggregateFunction::Avg,
                 sql::AggregateFunction::Min, sql::AggregateFunction::Max}) {
    if (!iequals_ascii(name, sql::aggregate_function_name(f))) continue;
    std::optional<std::string> column;
    if (!inner.empty()) column = inner;
    return C::Aggregate{f, std::move(column), false, std::string(text)};
  }
  return std::nullopt;
}

}  // namespace

Result<ExecutionResult> run_windows_over_groups(std::shared_ptr<arrow::RecordBatch> rows,
                                                const sql::SelectStatement& stmt,
                                                const std::filesystem::path& table_path) {
  // The grouping: the list without its windows, then hidden columns.
  sql::SelectStatement grouping = stmt;
  grouping.columns.clear();
  grouping.order_by.clear();
  // LIMIT, OFFSET and DISTINCT stay in the window statement. Applied here, they could remove
  // groups before the windows had seen them, and so change ranks and totals.
  grouping.limit.reset();
  grouping.offset.reset();
  grouping.distinct = false;
  grouping.window_row_number_limit.reset();
  grouping.where_clause.reset();  // already applied
  // For SELECT g, RANK() ..., SUM(v) this holds 0 and 2, the places the grouped columns return to.
  std::vector<size_t> item_of_column;  // select-list position of each grouped column
  for (size_t i = 0; i < stmt.columns.size(); ++i) {
    const auto& c = stmt.columns[i];
    if (c.as<C::WindowFunction>()) continue;
    if (c.as<C::All>() || c.as<C::AllExclude>() || c.as<C::AllReplace>() || c.as<C::Columns>())
      return unsupported("A star beside window functions over grouped rows is not supported");
    grouping.columns.push_back(c);
    item_of_column.push_back(i);
  }
  // Taken before hidden columns are appended, so that only select-list items are written back
  // later.
  const size_t visible = grouping.columns.size();
  // Names the windows and ORDER BY read: found among the grouped columns by
  // name after the grouping, or added here as hidden ones.
  std::set<std::string> hidden;
  auto need = [&](std::string_view text) {
    std::string name(trim_double_quotes(text));
    // A name used by several windows is added once; a repeat would give the grouping two columns
    // of the same name.
    if (name.empty() || hidden.count(name)) return;
    hidden.insert(name);
    if (auto agg = aggregate_of_label(name)) grouping.columns.emplace_back(std::move(*agg));
    else grouping.columns.emplace_back(C::ColumnAlias{name, name});
  };
  auto named_by_list = [&](std::string_view text) {
    for (const auto& c : grouping.columns) {
      if (auto* a = c.as<C::ColumnAlias>(); a && a->alias == text) return true;
      if (auto* e = c.as<C::Expression>(); e && e->alias == text) return true;
      if (auto* g = c.as<C::Aggregate>(); g && g->alias == text) return true;
      // A qualified list item also answers to its bare name, so t.g satisfies a window that reads
      // g.
      if (auto* col = c.as<C::Column>(); col && (col->name == text || strip_table_qualifier(col->name) == text))
        return true;
    }
    return false;
  };
  auto want = [&](std::string_view text) {
    if (!named_by_list(trim_double_quotes(text))) need(text);
  };
  for (const auto& c : stmt.columns) {
    auto* w = c.as<C::WindowFunction>();
    if (!w) continue;
    for (const auto& p : w->partition_by) want(p);
    for (const auto& o : w->order_by) want(o.column);
    // An argument starting with "Int64(" is not requested as a column from the grouping.
    if (!w->args.empty() && !w->args[0].starts_with("Int64(")) want(w->args[0]);
  }
  // ORDER BY may also name a window's output.
  std::set<std::string> window_outputs;
  // A window without an alias is known by its lowercased function name, so ORDER BY rank finds an
  // unaliased RANK(). Such names must not be requested from the grouping, which runs before any
  // window output exists.
  for (const auto& c : stmt.columns)
    if (auto* w = c.as<C::WindowFunction>()) window_outputs.insert(w->alias.value_or(ascii_lower(w->name)));
  for (const auto& o : stmt.order_by)
    if (!o.expr && !order_position(o) && !window_outputs.count(std::string(trim_double_quotes(o.column))))
      want(o.column);

  ZARN_ASSIGN_OR_RETURN(auto grouped_result, run_aggregation(std::move(rows), grouping, table_path));
  ZARN_ASSIGN_OR_RETURN(auto grouped, execution_result_to_batch(std::move(grouped_result)));
  // The loop below pairs columns with items by index, so a differing count would attach values to
  // the wrong items.
  if (static_cast<size_t>(grouped->num_columns()) != grouping.columns.size())
    return unsupported("Window functions over grouped rows need distinct select-list names");

  // The windows over one row per group; the other items read their grouped
  // columns by the names the grouping gave them.
  sql::SelectStatement windows = stmt;
  // The input rows are already groups that passed HAVING, so grouping or filtering them again
  // would be wrong.
  windows.group_by.clear();
  windows.group_by_exprs.clear();
  windows.having.reset();
  windows.where_clause.reset();
  for (size_t k = 0; k < visible; ++k) {
    const std::string& name = grouped->schema()->field(static_cast<int>(k))->name();
    // Window items keep their slots untouched, which preserves the order of the select list.
    // Hidden columns get no item, though the windows and ORDER BY can still read them from the
    // batch.
    windows.columns[item_of_column[k]] = C::ColumnAlias{name, name};
  }
  ZARN_ASSIGN_OR_RETURN(auto out, compute_window_functions(grouped, windows, table_path));
  if (out->num_rows() == 0) return ExecutionResult::empty(out->schema());
  return ExecutionResult::of_batch(std::move(out));
}

}  // namespace zarn::query

#include "query/executor/select/generic_path.h"

#include <arrow/api.h>

#include "query/executor/aggregation/driver.h"
#include "query/executor/core/table_names.h"
#include "query/executor/select/expressions.h"
#include "query/executor/select/ordering.h"
#include "query/executor/select/projection.h"
#include "query/executor/set_operations/row_sets.h"
#include "query/executor/window/grouped_windows.h"
#include "query/executor/window/window_functions.h"

namespace zarn::query {

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

// The shape of a result without rows: the source's for a plain star list,
// else the select list projected over no rows.
Result<ExecutionResult> empty_result(const Batch& source, const sql::SelectStatement& stmt,
                                     const std::filesystem::path& table_path) {
  bool star = false, reshaping_star = false;
  for (const auto& c : stmt.columns) {
    star = star || c.as<sql::SelectColumn::All>();
    reshaping_star = reshaping_star || c.as<sql::SelectColumn::AllExclude>() ||
                     c.as<sql::SelectColumn::AllReplace>() || c.as<sql::SelectColumn::Columns>();
  }
  if (star && !reshaping_star) return ExecutionResult::empty(decode_dictionary_columns(source->Slice(0, 0))->schema());
  ZARN_ASSIGN_OR_RETURN(auto projected, project_select_list(source->Slice(0, 0), stmt.columns, table_path));
  return ExecutionResult::empty(projected->schema());
}

bool has_column(const arrow::Schema& schema, std::string_view name) { return schema.GetFieldIndex(std::string(name)) >= 0; }

// ORDER BY may name an output alias: the aliased item is appended under that
// name so that the sort finds it.
Result<Batch> add_order_by_alias_columns(Batch batch, const sql::SelectStatement& stmt,
                                         const std::filesystem::path& table_path) {
  for (const auto& o : stmt.order_by) {
    std::string_view name = trim_double_quotes(o.column);
    if (has_column(*batch->schema(), name)) continue;
    for (const auto& c : stmt.columns) {
      std::shared_ptr<arrow::Array> array;
      if (auto* e = c.as<sql::SelectColumn::Expression>(); e && e->alias == name) {
        ZARN_ASSIGN_OR_RETURN(array, evaluate_select_expr(batch, e->expr, table_path));
      } else if (auto* a = c.as<sql::SelectColumn::ColumnAlias>(); a && a->alias == name) {
        array = batch_column_by_name(*batch, a->column);
      }
      if (!array) continue;
      auto added = batch->AddColumn(batch->num_columns(), arrow::field(std::string(name), array->type(), true), array);
      if (!added.ok()) return invalid_data("{}", added.status().ToString());
      batch = *added;
      break;
    }
  }
  return batch;
}

Result<ExecutionResult> as_result(Batch batch) {
  if (batch->num_rows() == 0) return ExecutionResult::empty(batch->schema());
  return ExecutionResult::of_batch(std::move(batch));
}

// Grouping or aggregates, DISTINCT aside.
bool groups_or_aggregates(const sql::SelectStatement& stmt) {
  sql::SelectStatement plain = stmt;
  plain.distinct = false;
  return statement_aggregates(plain);
}

// Windows see the rows that passed WHERE; they build the whole output.
Result<ExecutionResult> run_window_query(Batch batch, const sql::SelectStatement& stmt,
                                         const std::filesystem::path& table_path) {
  if (stmt.where_clause) {
    ZARN_ASSIGN_OR_RETURN(batch, filter_by_predicate(batch, *stmt.where_clause, table_path));
  }
  if (groups_or_aggregates(stmt)) return run_windows_over_groups(std::move(batch), stmt, table_path);
  ZARN_ASSIGN_OR_RETURN(auto out, compute_window_functions(batch, stmt, table_path));
  return as_result(std::move(out));
}

// DISTINCT ON keeps the first row of each key in ORDER BY order; LIMIT
// counts the rows kept.
Result<ExecutionResult> run_distinct_on(Batch batch, const sql::SelectStatement& stmt,
                                        const std::filesystem::path& table_path) {
  if (groups_or_aggregates(stmt)) return unsupported("DISTINCT ON with grouping or aggregates is not supported");
  if (stmt.where_clause) {
    ZARN_ASSIGN_OR_RETURN(batch, filter_by_predicate(batch, *stmt.where_clause, table_path));
  }
  if (!stmt.order_by.empty()) {
    const int width = batch->num_columns();
    ZARN_ASSIGN_OR_RETURN(batch, add_order_by_alias_columns(batch, stmt, table_path));
    ZARN_ASSIGN_OR_RETURN(batch, apply_order_by(batch, stmt.order_by));
    ZARN_ASSIGN_OR_RETURN(batch, drop_columns_past(batch, width));
  }
  ZARN_ASSIGN_OR_RETURN(batch, distinct_on_rows(batch, *stmt.distinct_on));
  batch = apply_limit_offset(batch, stmt.limit, stmt.offset);
  ZARN_ASSIGN_OR_RETURN(auto projected, project_select_list(batch, stmt.columns, table_path));
  return as_result(std::move(projected));
}

}  // namespace

Result<ExecutionResult> run_generic_path(Batch source, const sql::SelectStatement& stmt,
                                         const std::filesystem::path& table_path) {
  // LIMIT 0 answers no row whatever else the statement asks: its columns
  // come out of the same evaluation over no rows (a sort, grouping or
  // window over the rows would be work for nothing).
  if (stmt.limit && *stmt.limit == 0 && source->num_rows() > 0) source = source->Slice(0, 0);
  if (has_window_items(stmt)) return run_window_query(std::move(source), stmt, table_path);
  // Grouping sorts its output, where a position names a column; here the
  // input rows are sorted, so a position becomes the item it names.
  if (!statement_aggregates(stmt) || stmt.distinct_on) {
    for (const auto& key : stmt.order_by) {
      if (!order_position(key)) continue;
      sql::SelectStatement resolved = stmt;
      ZARN_TRY(resolve_order_positions(resolved, source, table_path));
      return run_generic_path(std::move(source), resolved, table_path);
    }
  }
  if (stmt.distinct_on) {
    ZARN_TRY(check_order_names(*source->schema(), stmt));
    return run_distinct_on(std::move(source), stmt, table_path);
  }
  if (statement_aggregates(stmt)) {
    ZARN_TRY(check_order_names(*source->schema(), stmt));
    Batch rows = source;
    if (stmt.where_clause) {
      ZARN_ASSIGN_OR_RETURN(rows, filter_by_predicate(rows, *stmt.where_clause, table_path));
    }
    return run_aggregation(std::move(rows), stmt, table_path);
  }
  ZARN_TRY(check_order_names(*source->schema(), stmt));
  if (source->num_rows() == 0) return empty_result(source, stmt, table_path);
  Batch batch = source;
  if (stmt.where_clause) {
    ZARN_ASSIGN_OR_RETURN(batch, filter_by_predicate(batch, *stmt.where_clause, table_path));
    if (batch->num_rows() == 0) return empty_result(source, stmt, table_path);
  }
  if (!stmt.order_by.empty()) {
    const int width = batch->num_columns();
    ZARN_ASSIGN_OR_RETURN(batch, add_order_by_alias_columns(batch, stmt, table_path));
    ZARN_ASSIGN_OR_RETURN(batch, apply_order_by_with_limit(batch, stmt.order_by, row_budget(stmt)));
    // The sort keys appended for ORDER BY are not result columns (a star
    // would otherwise show them).
    ZARN_ASSIGN_OR_RETURN(batch, drop_columns_past(batch, width));
  }
  batch = apply_limit_offset(batch, stmt.limit, stmt.offset);
  ZARN_ASSIGN_OR_RETURN(auto projected, project_select_list(batch, stmt.columns, table_path));
  return ExecutionResult::of_batch(std::move(projected));
}

}  // namespace zarn::query

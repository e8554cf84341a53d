#include "query/executor/select/dispatcher.h"

#include <arrow/api.h>

#include "query/executor/aggregation/batched_scan_route.h"
#include "query/executor/aggregation/driver.h"
#include "query/executor/context.h"
#include "query/executor/dispatch.h"
#include "query/executor/materialized_tables.h"
#include "query/executor/files/file_fast_paths.h"
#include "query/executor/files/file_sources.h"
#include "query/executor/fulltext/fts_resolve.h"
#include "query/executor/open_storage_cache.h"
#include "query/executor/route_switches.h"
#include "query/executor/routes/deep_offset.h"
#include "query/executor/routes/index_read.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/vector_topk.h"
#include "query/executor/table_names.h"
#include "query/executor/window/window_functions.h"
#include "storage/catalog/table_catalog.h"
#include "storage/engine/storage_engine.h"
#include "storage/table/merging_reader.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

Result<Batch> one_int64_row(const std::string& name, int64_t value) {
  arrow::Int64Builder b;
  std::shared_ptr<arrow::Array> column;
  arrow::Status st = b.Append(value);
  if (st.ok()) st = b.Finish(&column);
  if (!st.ok()) return invalid_data("{}", st.ToString());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field(name, arrow::int64(), false)}), 1, {column});
}

Status require_table(const fs::path& table_path) {
  if (storage::table_exists(table_path)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_in_catalog(table_path));
  if (listed) return ok_status();
  return not_found("Table '{}' does not exist", table_path.stem().string());
}

// COUNT(*), COUNT(1) alone, with nothing that filters or groups.
std::optional<std::string> count_star_label(const sql::SelectStatement& s) {
  if (s.columns.size() != 1 || s.where_clause || !s.group_by.empty() || !s.group_by_exprs.empty() || s.having ||
      !s.joins.empty() || s.distinct)
    return std::nullopt;
  const auto* agg = s.columns[0].as<sql::SelectColumn::Aggregate>();
  if (!agg || agg->func != sql::AggregateFunction::Count || agg->distinct) return std::nullopt;
  if (agg->column && *agg->column != "*" && !(!agg->column->empty() && std::isdigit(static_cast<unsigned char>((*agg->column)[0]))))
    return std::nullopt;
  // Without FROM the count is over the one row a SELECT without FROM has.
  if (!s.from || !s.from->as<sql::FromItem::Table>()) return std::nullopt;
  return agg->alias.value_or("COUNT(*)");
}

// The select list's one item EXPLODE_RENAME(TOPK_DISTANCE(...), ...) over a
// plain table.
const sql::SqlExpr::ExplodeRename* topk_explode_item(const sql::SelectStatement& s) {
  if (s.columns.size() != 1 || !s.from || !s.from->as<sql::FromItem::Table>() || !s.joins.empty()) return nullptr;
  const auto* item = s.columns[0].as<sql::SelectColumn::Expression>();
  const auto* explode = item ? item->expr.as<sql::SqlExpr::ExplodeRename>() : nullptr;
  if (!explode || !explode->inner->as<sql::SqlExpr::TopkDistance>()) return nullptr;
  return explode;
}

// A count answers one row: OFFSET and LIMIT still apply to it.
Result<ExecutionResult> one_row_answer(Batch row, const sql::SelectStatement& s) {
  uint64_t off = s.offset.value_or(0);
  if (off >= 1 || (s.limit && *s.limit == 0)) return ExecutionResult::empty(row->schema());
  return ExecutionResult::of_batch(std::move(row));
}

// The rows a read must hand over for LIMIT and OFFSET when the rows come in
// table order and the WHERE is already applied by then (LIMIT of a grouped
// or DISTINCT statement counts result rows, not table rows).
std::optional<uint64_t> rows_wanted(const sql::SelectStatement& s) {
  if (!s.limit || !s.order_by.empty() || statement_aggregates(s) || has_window_items(s)) return std::nullopt;
  uint64_t off = s.offset.value_or(0);
  return *s.limit > UINT64_MAX - off ? UINT64_MAX : *s.limit + off;
}

// The table's rows for the generic path. A WHERE the storage layer's
// filtered reads answer exactly is answered there and taken off the
// statement; any other is left to the evaluator over the whole table.
// `names` are the names the FROM item goes by (table, alias).
Result<Batch> read_table(storage::TableStorage& table, sql::SelectStatement& stmt,
                         const std::vector<std::string>& names) {
  if (stmt.where_clause) {
    FastPath<Batch> pushed = read_pushed_where(table, *stmt.where_clause, names, rows_wanted(stmt));
    if (pushed.is_error()) return std::move(pushed).error();
    if (pushed.applicable()) {
      stmt.where_clause.reset();
      record_route("generic_executor");
      append_route_detail(" (WHERE read through a scan filter)");
      return std::move(pushed).value();
    }
  }
  std::optional<std::vector<std::string>> columns;
  if (statement_aggregates(stmt) && !stmt.distinct_on && !has_window_items(stmt)) columns = aggregation_columns(stmt);
  return storage::read_rows_to_arrow(table, columns, 0, stmt.where_clause ? std::nullopt : rows_wanted(stmt));
}

// What a file read may skip for this statement: columns an aggregating
// statement does not name, rows beyond the LIMIT when nothing filters, sorts
// or groups, and rows failing a numeric comparison that is the whole WHERE
// (the WHERE still runs over the rows read).
files::SourceRead file_source_read(const sql::SelectStatement& s) {
  files::SourceRead read;
  if (statement_aggregates(s)) read.columns = aggregation_columns(s);
  if (!s.where_clause) read.limit = rows_wanted(s);
  else read.filter = files::numeric_filter_of(*s.where_clause);
  return read;
}

Result<ExecutionResult> run(sql::SelectStatement stmt, const fs::path& table_path, const fs::path& base_dir,
                            const fs::path& default_table_path) {
  // Rows a WITH definition holds in memory under this path.
  Batch materialized;
  if (stmt.from && stmt.from->as<sql::FromItem::Table>()) materialized = materialized_table(table_path);
  if (const sql::SqlExpr::ExplodeRename* explode = topk_explode_item(stmt); explode && !materialized) {
    ZARN_ASSIGN_OR_RETURN(auto batch,
                          execute_topk_explode(table_path, *explode->inner->as<sql::SqlExpr::TopkDistance>(),
                                               explode->names, stmt.where_clause ? &*stmt.where_clause : nullptr));
    record_route("topk_explode");
    return ExecutionResult::of_batch(std::move(batch));
  }
  if (auto label = count_star_label(stmt); label && !materialized) {
    record_route("count_star_metadata");
    ZARN_TRY(require_table(table_path));
    ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
    ZARN_ASSIGN_OR_RETURN(auto row, one_int64_row(*label, static_cast<int64_t>(table->active_row_count())));
    return one_row_answer(std::move(row), stmt);
  }
  if (needs_unbuilt_stage(stmt)) return unsupported("Statement type not supported");

  Batch source;
  if (!stmt.from) {
    ZARN_ASSIGN_OR_RETURN(source, one_int64_row("_dummy", 0));
  } else if (auto* sub = stmt.from->as<sql::FromItem::Subquery>()) {
    auto* inner = sub->stmt->as<sql::SelectStatement>();
    if (!inner) {
      if (!sub->stmt->is<sql::UnionStatement>() && !sub->stmt->is<sql::SqlStatement::Cte>())
        return invalid_input("Subquery must be SELECT or set operation");
      ZARN_ASSIGN_OR_RETURN(auto result, execute_statement(*sub->stmt, base_dir, default_table_path));
      ZARN_ASSIGN_OR_RETURN(source, execution_result_to_batch(std::move(result)));
      return run_generic_path(std::move(source), stmt, table_path);
    }
    fs::path inner_path = select_source_table_path(*inner, base_dir, default_table_path);
    // A subquery with joins or lateral views takes the statement road.
    ZARN_ASSIGN_OR_RETURN(auto result, inner->joins.empty()
                                           ? execute_select(*inner, inner_path, base_dir, default_table_path)
                                           : execute_statement(*sub->stmt, base_dir, default_table_path));
    ZARN_ASSIGN_OR_RETURN(source, execution_result_to_batch(std::move(result)));
  } else if (materialized) {
    source = materialized;
  } else if (auto* from = stmt.from->as<sql::FromItem::Table>()) {
    ZARN_TRY(require_table(table_path));
    ZARN_TRY(resolve_full_text(stmt, table_path));
    ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
    std::vector<std::string> names{from->table};
    if (from->alias) names.push_back(*from->alias);
    // fast_deep_offset: ORDER BY a, b LIMIT n OFFSET m without WHERE. Its
    // failures are declines: the general road answers and reports them.
    if (!stmt.where_clause && route_family_enabled("offset")) {
      FastPath<ExecutionResult> deep = routes::deep_offset_route(*table, stmt, table_path);
      if (deep.ok()) return std::move(deep).value();
    }
    FastPath<ExecutionResult> grouped = try_batched_scan_group_by(*table, stmt, names, table_path);
    if (grouped.is_error()) return std::move(grouped).error();
    if (grouped.ok()) return std::move(grouped).value();
    FastPath<Batch> nearest = nearest_rows_for_order(*table, stmt);
    if (nearest.is_error()) return std::move(nearest).error();
    if (nearest.ok()) record_route("vector_distance_topk");
    if (nearest.ok()) return run_generic_path(std::move(nearest).value(), stmt, table_path);
    // index_accelerated_read: the WHERE's rows found through the table's
    // secondary indexes, tried when the planner prefers an index path to
    // the scan. Planning never fails a query: its troubles give the scan.
    if (stmt.where_clause && route_family_enabled("index")) {
      FastPath<ExecutionResult> indexed = routes::planned_index_read(*table, stmt, table_path);
      if (indexed.is_error()) return std::move(indexed).error();
      if (indexed.ok()) return std::move(indexed).value();
    }
    ZARN_ASSIGN_OR_RETURN(source, read_table(*table, stmt, names));
  } else if (stmt.from->as<sql::FromItem::DirectFile>() || stmt.from->as<sql::FromItem::TableFunction>()) {
    record_route(stmt.from->as<sql::FromItem::DirectFile>() ? "direct_file" : "table_function");
    FastPath<ExecutionResult> fast = files::answer_from_file(stmt);
    if (fast.is_error()) return std::move(fast).error();
    if (fast.applicable()) return std::move(fast).value();
    auto read = files::read_from_item(*stmt.from, file_source_read(stmt));
    if (!read->ok()) return std::move(*read).error();
    source = std::move(*read).value();
  } else if (auto* topk = stmt.from->as<sql::FromItem::TopkDistance>()) {
    record_route("topk_distance");
    ZARN_ASSIGN_OR_RETURN(source, execute_topk_distance(table_path, *topk));
  } else if (stmt.from->as<sql::FromItem::LateralExplode>() || stmt.from->as<sql::FromItem::LateralPosExplode>() ||
             stmt.from->as<sql::FromItem::LateralStack>()) {
    return invalid_input("LATERAL VIEW requires a base FROM source");
  } else {
    return unsupported("Statement type not supported");
  }
  return run_generic_path(std::move(source), stmt, table_path);
}

}  // namespace

Result<ExecutionResult> execute_select(sql::SelectStatement stmt, const fs::path& table_path, const fs::path& base_dir,
                                       const fs::path& default_table_path) {
  auto result = run(std::move(stmt), table_path, base_dir, default_table_path);
  record_route("generic_executor");
  return result;
}

}  // namespace zarn::query

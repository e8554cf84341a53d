#include "query/executor/select/dispatcher.h"

#include <arrow/api.h>

#include <algorithm>

#include "query/executor/aggregation/driver.h"
#include "query/executor/binder/bound_select.h"
#include "query/executor/core/context.h"
#include "query/executor/core/execution_result.h"
#include "query/executor/core/materialized_tables.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/files/file_fast_paths.h"
#include "query/executor/files/file_sources.h"
#include "query/executor/fulltext/fts_resolve.h"
#include "query/executor/joins/join_select.h"
#include "query/executor/joins/join_settings.h"
#include "query/executor/routes/group/derived_buckets.h"
#include "query/executor/routes/route_support.h"
#include "query/executor/routes/route_table.h"
#include "query/executor/select/generic_path.h"
#include "query/executor/select/scan_pushdown.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/subqueries/subqueries.h"
#include "query/executor/select/vector_topk.h"
#include "query/executor/select/where_literals.h"
#include "query/executor/views/view_statements.h"
#include "query/executor/window/row_number_bound.h"
#include "query/executor/window/window_functions.h"
#include "query/sql_parser/expr_text.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"

namespace zarn::query {

namespace fs = std::filesystem;

namespace {

using Batch = std::shared_ptr<arrow::RecordBatch>;

Status require_table(const fs::path& table_path) {
  if (storage::table_present(table_path)) return ok_status();
  ZARN_ASSIGN_OR_RETURN(bool listed, storage::table_listed(table_path));
  if (listed) return ok_status();
  return not_found("Table '{}' does not exist", table_path.stem().string());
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

// What a file read may skip for this statement: columns an aggregating
// statement does not name, rows beyond the LIMIT when nothing filters, sorts
// or groups, and rows failing a numeric comparison that is the whole WHERE
// (the WHERE still runs over the rows read).
files::SourceRead file_source_read(const sql::SelectStatement& s) {
  files::SourceRead read;
  if (statement_aggregates(s)) read.columns = aggregation_columns(s);
  if (!s.where_clause) read.limit = scan_row_budget(s);
  else read.filter = files::numeric_filter_of(*s.where_clause);
  return read;
}

// A plain table: the WHERE's literals checked, the statement bound over the
// table, then the route table; rows no route answered are read (only the
// columns the statement names, only LIMIT + OFFSET rows when nothing
// filters, sorts or groups) and finished on the general road.
Result<ExecutionResult> run_table(sql::SelectStatement& stmt, const sql::FromItem::Table& from,
                                  const fs::path& table_path, const fs::path& base_dir,
                                  const fs::path& default_table_path) {
  ZARN_TRY(require_table(table_path));
  ZARN_ASSIGN_OR_RETURN(auto table, get_or_open_table_storage(table_path));
  ZARN_ASSIGN_OR_RETURN(bool paged, resolve_ranked_page(stmt, table_path, *table));
  if (!paged) {
    ZARN_TRY(resolve_full_text(stmt, table_path));
    keep_best_scored_matches(stmt, *table);
  }
  BoundTable source{table, table_path, {from.table}, base_dir, default_table_path};
  if (from.alias) source.names.push_back(*from.alias);
  if (stmt.where_clause) ZARN_TRY(validate_where_literals(*table, *stmt.where_clause, source.names));

  const BoundSelect bound = bind_select(stmt, source);
  RouteInput input(bound, stmt);
  FastPath<RouteAnswer> routed = walk_routes(table_routes(), input);
  if (routed.is_error()) return std::move(routed).error();
  if (routed.ok()) {
    RouteAnswer& answer = routed.value();
    if (answer.is_finished()) return std::move(answer.result());
    return run_generic_path(std::move(answer.batch()), stmt, table_path);
  }
  // No route answered: the statement is as bound. LIMIT 0 reads no row
  // (see run_generic_path).
  std::optional<uint64_t> budget = bound.filtered ? std::nullopt : scan_row_budget(stmt);
  if (bound.limit == 0u) budget = 0;
  ZARN_ASSIGN_OR_RETURN(auto rows, storage::read_rows_to_arrow(*table, bound.read_columns, 0, budget));
  return run_generic_path(std::move(rows), stmt, table_path);
}

Result<ExecutionResult> run(sql::SelectStatement stmt, const fs::path& table_path, const fs::path& base_dir,
                            const fs::path& default_table_path) {
  // Shapes answered before any source is read. Rows a WITH definition holds
  // in memory under this path are the source as they are.
  Batch materialized;
  if (stmt.from && stmt.from->as<sql::FromItem::Table>()) materialized = materialized_table(table_path);
  if (const sql::SqlExpr::ExplodeRename* explode = topk_explode_item(stmt); explode && !materialized) {
    ZARN_ASSIGN_OR_RETURN(auto batch,
                          execute_topk_explode(table_path, *explode->inner->as<sql::SqlExpr::TopkDistance>(),
                                               explode->names, stmt.where_clause ? &*stmt.where_clause : nullptr));
    record_route("topk_explode");
    return ExecutionResult::of_batch(std::move(batch));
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
    if (auto flat = routes::bucket_grouping_over_table(stmt, *inner))
      return run(std::move(*flat), inner_path, base_dir, default_table_path);
    // A grouping over the rows of joins may fold them as the last join
    // forms them, never holding them together.
    if (!inner->joins.empty() && !stmt.where_clause && statement_aggregates(stmt)) {
      sql::SqlStatement expanded = *sub->stmt;
      ZARN_TRY(expand_statement_views(expanded, base_dir, default_table_path));
      if (const auto* plain = expanded.as<sql::SelectStatement>()) {
        FastPath<ExecutionResult> folded = joins::execute_grouped_join_rows(*plain, stmt, base_dir, default_table_path);
        if (folded.is_error()) return std::move(folded).error();
        if (folded.ok()) return std::move(folded).value();
      }
    }
    // A subquery with joins or lateral views takes the statement road.
    ZARN_ASSIGN_OR_RETURN(auto result, inner->joins.empty()
                                           ? execute_select(with_outer_row_number_bound(stmt, *inner), inner_path,
                                                            base_dir, default_table_path)
                                           : execute_statement(*sub->stmt, base_dir, default_table_path));
    ZARN_ASSIGN_OR_RETURN(source, execution_result_to_batch(std::move(result)));
  } else if (materialized) {
    record_route("cte_batch");
    source = materialized;
  } else if (auto* from = stmt.from->as<sql::FromItem::Table>()) {
    return run_table(stmt, *from, table_path, base_dir, default_table_path);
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

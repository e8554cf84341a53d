#include "query/executor/cte/recursive_step.h"

#include "common/format.h"
#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/binder/bound_select.h"
#include "query/executor/core/open_storage_cache.h"
#include "query/executor/core/tree_walk.h"
#include "query/executor/core/context.h"
#include "query/executor/core/route_switches.h"
#include "query/executor/core/statement_memory.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/cte/cte_references.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/select/select_shape.h"
#include "query/executor/select/where_literals.h"
#include "storage/api/merged_reads.h"
#include "storage/api/tables.h"
#include "query/executor/views/view_statements.h"

namespace zarn::query {

namespace fs = std::filesystem;

RecursiveStep::RecursiveStep(std::string_view cte_name, const sql::SqlStatement& step, const std::string& work_table,
                             const fs::path& base_dir, const fs::path& default_table_path)
    : renamed_(step),
      base_dir_(base_dir),
      default_table_path_(default_table_path),
      held_name_(work_table + "_from"),
      held_(resolve_table_path(held_name_, base_dir, default_table_path)) {
  count_table_references(renamed_, cte_name, nullptr, work_table);
}

// What the statement road does before it runs a SELECT without joins: the
// same checks in the same order, kept for every later run.
Status RecursiveStep::prepare() {
  prepared_ = true;
  if (!route_family_enabled("recursivestep")) return ok_status();
  const auto* plain = renamed_.as<sql::SelectStatement>();
  if (!plain || !plain->joins.empty()) return ok_status();
  sql::SqlStatement expanded = renamed_;
  AggregationBudget tree_budget = AggregationBudget::from_environment();
  ZARN_TRY(tree_budget.charge(statement_tree_bytes(expanded), "the statement's tree",
                              "write the statement with fewer branches or common table expressions"));
  ZARN_TRY(expand_statement_views(expanded, base_dir_, default_table_path_));
  // A view may bring joins in: such a step stays on the statement road.
  auto* select = expanded.as<sql::SelectStatement>();
  if (!select || !select->joins.empty()) return ok_status();
  source_path_ = select_source_table_path(*select, base_dir_, default_table_path_);
  select_ = std::move(*select);
  append_route_detail(" (step prepared once)");
  return hold_source();
}

namespace {

// Expressions whose meaning depends on the stored table itself (its
// full-text index, its vectors), not only on its rows.
bool reads_table_beyond_rows(sql::SqlStatement& stmt) {
  bool found = false;
  (void)walk_tree(&stmt, 0, [&](TreeNode node, size_t, int&) -> Status {
    if (auto** e = std::get_if<sql::SqlExpr*>(&node)) {
      const sql::SqlExpr& x = **e;
      found = found || x.is<sql::SqlExpr::FtsMatch>() || x.is<sql::SqlExpr::FtsScore>() ||
              x.is<sql::SqlExpr::FtsResolved>() || x.is<sql::SqlExpr::FtsScoreResolved>() ||
              x.is<sql::SqlExpr::TopkDistance>();
    } else if (auto** f = std::get_if<sql::FromItem*>(&node)) {
      found = found || !(*f)->as<sql::FromItem::Table>();
    }
    return ok_status();
  });
  return found;
}

}  // namespace

Status RecursiveStep::hold_source() {
  const auto* from = select_->from ? select_->from->as<sql::FromItem::Table>() : nullptr;
  if (!from) return ok_status();
  const std::string name = from->table;
  // A plain name read from the base directory only: no database part, no
  // quotes, not the default table, not rows a WITH already holds.
  if (name.find_first_of(".\"`") != std::string::npos || name == "default") return ok_status();
  if (source_path_.parent_path() != held_.path().parent_path() || materialized_table(source_path_)) return ok_status();
  sql::SqlStatement whole(*select_);
  if (count_table_references(whole, name) != 1 || reads_table_beyond_rows(whole) || needs_unbuilt_stage(*select_))
    return ok_status();
  if (!storage::table_present(source_path_)) return ok_status();
  auto table = get_or_open_table_storage(source_path_);
  if (!table.ok() || (*table)->active_row_count() > kHeldSourceRows) return ok_status();
  // What the statement road checks and reads over the table when no route
  // answers.
  BoundTable source{*table, source_path_, {name}, base_dir_, default_table_path_};
  if (from->alias) source.names.push_back(*from->alias);
  if (select_->where_clause) ZARN_TRY(validate_where_literals(**table, *select_->where_clause, source.names));
  const BoundSelect bound = bind_select(*select_, source);
  ZARN_ASSIGN_OR_RETURN(auto rows, storage::read_rows_to_arrow(**table, bound.read_columns, 0, std::nullopt));
  held_.set(std::move(rows));
  count_table_references(whole, name, nullptr, held_name_);
  select_ = std::move(*whole.as<sql::SelectStatement>());
  source_path_ = held_.path();
  append_route_detail(zarn::format(" ({} held)", name));
  return ok_status();
}

Result<ExecutionResult> RecursiveStep::run() {
  if (!prepared_) ZARN_TRY(prepare());
  if (select_) return execute_select(*select_, source_path_, base_dir_, default_table_path_);
  return execute_statement(renamed_, base_dir_, default_table_path_);
}

}  // namespace zarn::query

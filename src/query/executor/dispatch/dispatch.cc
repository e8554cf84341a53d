/*
 * Finds the operation for a parsed statement by trying candidates in a fixed order until one
 * answers. The tree's memory is charged first, then view statements get their turn, then views are
 * expanded, and the result is matched against the remaining kinds. Helpers that return an optional
 * result leave it empty for statements that are not theirs, so control moves on to the next test
 * and reaches the unsupported error only when none has answered.
 */
#include "query/executor/dispatch/dispatch.h"

#include "query/executor/aggregation/memory_budget.h"
#include "query/executor/core/context.h"
#include "query/executor/core/statement_memory.h"
#include "query/executor/core/statement_road.h"
#include "query/executor/core/table_names.h"
#include "query/executor/cte/cte.h"
#include "query/executor/dispatch/settings.h"
#include "query/executor/dml/write_statements.h"
#include "query/executor/files/copy/copy_statements.h"
#include "query/executor/fulltext/fts_statements.h"
#include "query/executor/joins/join_select.h"
#include "query/executor/lateral/lateral_select.h"
#include "query/executor/planner/explain.h"
#include "query/executor/select/dispatcher.h"
#include "query/executor/set_operations/set_operation.h"
#include "query/executor/statistics/analyze.h"
#include "query/executor/views/view_statements.h"
#include "txn/manager.h"

namespace zarn::query {

Result<ExecutionResult> dispatch_statement(sql::SqlStatement stmt, const std::filesystem::path& base_dir,
                                           const std::filesystem::path& default_table_path) {
  // This call's copy of the tree stays until it returns: nested calls (the
  // branches of a set operation, the rest of a CTE chain) each hold one.
  AggregationBudget tree_budget = AggregationBudget::from_environment();
  // Charged before any other work, so a tree too large for the budget fails without side effects.
  ZARN_TRY(tree_budget.charge(statement_tree_bytes(stmt), "the statement's tree",
                              "write the statement with fewer branches or common table expressions"));
  if (auto done = execute_view_statement(stmt, base_dir, default_table_path)) return std::move(*done);
  // Expansion works on stmt itself and returns only a status, so the tests by kind have to come
  // after it.
  ZARN_TRY(expand_statement_views(stmt, base_dir, default_table_path));
  if (auto* select = stmt.as<sql::SelectStatement>()) {
    // Lateral views are held in joins as well, so this test must precede the non-empty check,
    // which would send them to the join executor.
    if (joins_are_lateral_views(*select)) return execute_lateral_select(std::move(*select), base_dir, default_table_path);
    if (!select->joins.empty()) return joins::execute_join_select(std::move(*select), base_dir, default_table_path);
    // Resolved in a statement of its own because the call below moves the select away, and C++
    // does not fix the order in which arguments are evaluated.
    auto path = select_source_table_path(*select, base_dir, default_table_path);
    return execute_select(std::move(*select), path, base_dir, default_table_path);
  }
  if (auto* u = stmt.as<sql::UnionStatement>()) {
    ZARN_ASSIGN_OR_RETURN(auto rows, execute_set_operation(*u, base_dir, default_table_path));
    // An empty result still carries its schema, so the caller learns the columns.
    if (rows->num_rows() == 0) return ExecutionResult::empty(rows->schema());
    return ExecutionResult::of_batch(std::move(rows));
  }
  if (auto* cte = stmt.as<sql::SqlStatement::Cte>()) return execute_cte(*cte, base_dir, default_table_path);
  if (auto* explain = stmt.as<sql::SqlStatement::Explain>())
    return planner::execute_explain(*explain->stmt, explain->analyze, base_dir, default_table_path);
  if (auto* set = stmt.as<sql::SqlStatement::SetVariable>()) {
    // Checked before it is stored, so a refused value leaves the session's variable as it was.
    ZARN_TRY(check_session_setting(set->name, set->value));
    current_session().set_variable(set->name, set->value);
    return ExecutionResult::rows_affected(0);
  }
  if (auto* reset = stmt.as<sql::SqlStatement::ResetVariable>()) {
    current_session().reset_variable(reset->name);
    return ExecutionResult::rows_affected(0);
  }
  if (auto done = execute_write_statement(stmt, base_dir, default_table_path)) return std::move(*done);
  if (auto done = files::execute_copy_statement(stmt, base_dir, default_table_path)) return std::move(*done);
  if (auto done = execute_fts_statement(stmt, base_dir, default_table_path)) return std::move(*done);
  if (auto* analyze = stmt.as<sql::SqlStatement::AnalyzeTable>())
    return analyze_table(resolve_table_path(analyze->table, base_dir, default_table_path), short_name(analyze->table));
  // The number begin_txn returns travels back as the affected-row count: 7 comes back as 7 rows
  // affected.
  if (auto* begin = stmt.as<sql::SqlStatement::BeginTransaction>())
    return ExecutionResult::rows_affected(int64_t(txn::begin_txn(begin->read_only)));
  // Ending a transaction needs its id, and this function has no parameter for one, so both COMMIT
  // and ROLLBACK are refused here.
  if (stmt.is<sql::SqlStatement::Commit>())
    return invalid_input("COMMIT requires txn_id context - use execute_commit_txn()");
  if (stmt.is<sql::SqlStatement::Rollback>())
    return invalid_input("ROLLBACK requires txn_id context - use execute_rollback_txn()");
  return unsupported("Statement type not supported");
}

namespace {

// Set at load: the entry calls dispatch_statement, so every program that runs
// SQL links this file.
[[maybe_unused]] const bool kRoadInstalled = (install_statement_road(&dispatch_statement), true);

}  // namespace

}  // namespace zarn::query
